#pragma once

#include <optional>
#include <string>

namespace bridge::win32 {

// Encrypts bytes for the current Windows user (CryptProtectData).
std::optional<std::string> dpapiProtect(const std::string &plain);
// Decrypts what dpapiProtect produced for the same user; none on failure.
std::optional<std::string> dpapiUnprotect(const std::string &blob);

} // namespace bridge::win32
