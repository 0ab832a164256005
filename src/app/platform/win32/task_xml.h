#pragma once

#include "app_export.h"

#include <string>

// The keep-alive scheduled task's definition. Plain standard C++, shared by
// the Windows build and its tests.
namespace bridge::win32 {

// The Task Scheduler XML that starts `executablePath` at logon and restarts
// it after a failure; one line feed after every line. The path is escaped
// as XML text.
[[nodiscard]] APP_EXPORT std::u16string taskXml(const std::u16string &executablePath);

// A byte-order mark, then each UTF-16 code unit low byte first.
[[nodiscard]] APP_EXPORT std::string utf16le(const std::u16string &text);

} // namespace bridge::win32
