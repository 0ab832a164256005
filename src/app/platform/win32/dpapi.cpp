/*
 * Encrypts and decrypts byte strings with the Windows data protection API. Both directions go
 * through one helper that differs only in the call it makes, and a failure in either comes back as
 * an empty optional.
 */
#include "platform/win32/dpapi.h"

#include <windows.h>
#include <dpapi.h>

namespace bridge::win32 {

namespace {
std::optional<std::string> run(const std::string &input, bool protect)
{
    DATA_BLOB in{static_cast<DWORD>(input.size()),
                 reinterpret_cast<BYTE *>(const_cast<char *>(input.data()))};
    DATA_BLOB out{0, nullptr};
    // With UI forbidden, a call that would need a prompt fails instead.
    const BOOL ok = protect ? CryptProtectData(&in, L"Quorvelin Bridge", nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &out)
                            : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok)
        return std::nullopt;
    // Copied by length, since the bytes may contain zeros; the API's own buffer must then be
    // released with LocalFree.
    std::string result(reinterpret_cast<const char *>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return result;
}
} // namespace

std::optional<std::string> dpapiProtect(const std::string &plain)
{
    return run(plain, true);
}

std::optional<std::string> dpapiUnprotect(const std::string &blob)
{
    return run(blob, false);
}

} // namespace bridge::win32
