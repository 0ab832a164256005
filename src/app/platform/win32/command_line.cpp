/*
 * Builds a Windows command line from separate arguments and runs it to completion. Quoting follows
 * the C runtime's parsing rules, under which a backslash is special only in a run that ends at a
 * double quote.
 */
#include "platform/win32/command_line.h"

#include <windows.h>

namespace bridge::win32 {

std::wstring quoteArgument(const std::wstring &argument)
{
    // An empty argument is quoted too, or it would vanish from the line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: double them there.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\'); // before the closing quote
    out += L'"';
    return out;
}

std::wstring commandLine(const std::wstring &program, const std::vector<std::wstring> &arguments)
{
    std::wstring line = quoteArgument(program);
    for (const std::wstring &argument : arguments)
        line += L" " + quoteArgument(argument);
    return line;
}

int runAndWait(const std::wstring &line)
{
    std::wstring mutableLine = line; // CreateProcessW may write to it
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // With no application name given, Windows takes the program from the line's first token, which
    // is why commandLine quotes it.
    if (!CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    // The thread handle is not needed, but it has to be closed as well as the process handle.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

} // namespace bridge::win32
