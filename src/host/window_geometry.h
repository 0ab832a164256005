#pragma once

// Where the main window goes on a monitor: its logical rectangle scaled by
// the monitor's DPI (96 is 100 %), each value truncated toward zero.
namespace bridge::host {

struct WindowRect
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    friend constexpr bool operator==(const WindowRect &, const WindowRect &) = default;
};

inline constexpr WindowRect kMainWindowLogical{10, 10, 1280, 720};

[[nodiscard]] constexpr WindowRect scaledForDpi(const WindowRect &logical, unsigned dpi)
{
    const double scale = double(dpi) / 96.0;
    return {int(logical.x * scale), int(logical.y * scale), int(logical.width * scale),
            int(logical.height * scale)};
}

} // namespace bridge::host
