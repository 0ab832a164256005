#pragma once

#include <string>
#include <vector>

namespace bridge::win32 {

// One argument quoted so that the C runtime's command-line parsing gives it
// back unchanged (blanks, quotes and backslashes before quotes).
[[nodiscard]] std::wstring quoteArgument(const std::wstring &argument);
// The program and its arguments as one command line.
[[nodiscard]] std::wstring commandLine(const std::wstring &program,
                                       const std::vector<std::wstring> &arguments);
// Runs the command line without a shell and waits; the exit code, or -1
// when the process could not be started.
int runAndWait(const std::wstring &commandLine);

} // namespace bridge::win32
