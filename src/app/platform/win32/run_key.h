#pragma once

#include <optional>
#include <string>

namespace bridge::win32 {

// The per-user launch-at-login entries under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run, by name.
bool setRunEntry(const std::wstring &name, const std::wstring &command);
[[nodiscard]] std::optional<std::wstring> runEntry(const std::wstring &name);
bool removeRunEntry(const std::wstring &name);

// A REG_SZ value of a key under HKEY_CURRENT_USER; an empty name reads the default value.
[[nodiscard]] std::optional<std::wstring> userValue(const std::wstring &key,
                                                    const std::wstring &name);

} // namespace bridge::win32
