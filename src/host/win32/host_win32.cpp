/*
 * Wraps the Win32 calls the host needs: it ties the standard streams to a console, turns the
 * command line into UTF-8 arguments, and themes and places the window. The functions share no
 * state. When the theme cannot be read, the title bar is left as it is.
 */
#include "host_win32.h"

#include <windows.h>

#include <dwmapi.h>
#include <shellapi.h>
#include <shellscalingapi.h>

#include <cstdio>
#include <io.h>
#include <iostream>

namespace bridge::host {

void attachConsole()
{
    // Without a parent console, a new one is opened only under a debugger; otherwise the streams
    // stay as they were.
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!IsDebuggerPresent() || !AllocConsole())
            return;
    }
    FILE *unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0)
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0)
        _dup2(_fileno(stdout), 2);
    std::ios_base::sync_with_stdio();
}

std::optional<std::string> toUtf8(const std::wstring &text)
{
    // The conversion fails on a length of zero, so empty text is answered here and not mistaken
    // for invalid text.
    if (text.empty())
        return std::string();
    // The first call only measures; the second fills a buffer of exactly that size.
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                            static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return std::nullopt;
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), size, nullptr, nullptr);
    return out;
}

std::vector<std::string> entryArguments(const wchar_t *commandLine)
{
    int count = 0;
    LPWSTR *argv = CommandLineToArgvW(commandLine, &count);
    std::vector<std::string> arguments;
    if (!argv)
        return arguments;
    // Starts at 1 to skip the program's path. An argument that cannot be converted keeps its place
    // as empty text, so those after it do not shift.
    for (int i = 1; i < count; ++i)
        arguments.push_back(toUtf8(argv[i]).value_or(std::string()));
    // The array and its strings are one block, so a single LocalFree releases both.
    LocalFree(argv);
    return arguments;
}

std::optional<bool> appsUseDarkTheme()
{
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(
            HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
            L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value == 0;
}

void applyTitleBarTheme(void *windowHandle)
{
    const std::optional<bool> dark = appsUseDarkTheme();
    if (!dark)
        return;
    const BOOL enable = *dark ? TRUE : FALSE;
    constexpr DWORD immersiveDarkMode = 20;
    DwmSetWindowAttribute(static_cast<HWND>(windowHandle), immersiveDarkMode, &enable,
                          sizeof(enable));
}

void placeWindow(void *windowHandle, const WindowRect &logical)
{
    HMONITOR monitor = MonitorFromPoint(POINT{logical.x, logical.y}, MONITOR_DEFAULTTONEAREST);
    // 96 leaves the rectangle unscaled if the query fails. At 144 DPI, 10, 10, 1280, 720 becomes
    // 15, 15, 1920, 1080.
    UINT dpiX = 96;
    UINT dpiY = 96;
    if (GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY) != S_OK)
        dpiX = 96;
    const WindowRect scaled = scaledForDpi(logical, dpiX);
    // The flags keep the window's place in the stacking order and do not activate it.
    SetWindowPos(static_cast<HWND>(windowHandle), nullptr, scaled.x, scaled.y, scaled.width,
                 scaled.height, SWP_NOZORDER | SWP_NOACTIVATE);
}

} // namespace bridge::host
