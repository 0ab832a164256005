#pragma once

#include "window_geometry.h"

#include <optional>
#include <string>
#include <vector>

// The host's Windows pieces, in plain Win32 and standard C++.
namespace bridge::host {

// Attaches to the parent's console when started from one (or opens one under
// a debugger) and points standard output and error at it.
void attachConsole();

// The program's arguments after its path, split by the Windows rules and in
// UTF-8; an argument that is not valid UTF-16 (an unpaired surrogate)
// becomes empty.
[[nodiscard]] std::vector<std::string> entryArguments(const wchar_t *commandLine);

// UTF-16 to UTF-8; none when the text holds an unpaired surrogate.
[[nodiscard]] std::optional<std::string> toUtf8(const std::wstring &text);

// True when the user's apps theme is dark ("AppsUseLightTheme" = 0), false
// when light, none when the value cannot be read.
[[nodiscard]] std::optional<bool> appsUseDarkTheme();

// Dark or light title bar for the window, as the user's theme says.
void applyTitleBarTheme(void *windowHandle);

// Moves and sizes the window to the logical rectangle scaled by the DPI of
// the monitor nearest to its origin.
void placeWindow(void *windowHandle, const WindowRect &logical);

} // namespace bridge::host
