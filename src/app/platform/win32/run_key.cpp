/*
 * Reads, writes and deletes string values under the current user's registry hive. The named entry
 * functions work on the fixed Run key, and runEntry() is userValue() with that key filled in.
 */
#include "platform/win32/run_key.h"

#include <windows.h>

namespace bridge::win32 {

namespace {
const wchar_t runKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
}

bool setRunEntry(const std::wstring &name, const std::wstring &command)
{
    // The size is in bytes and includes the terminating null: "abc" gives (3 + 1) * 2 = 8.
    const DWORD bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
    return RegSetKeyValueW(HKEY_CURRENT_USER, runKey, name.c_str(), REG_SZ, command.c_str(),
                           bytes) == ERROR_SUCCESS;
}

std::optional<std::wstring> runEntry(const std::wstring &name)
{
    return userValue(runKey, name);
}

bool removeRunEntry(const std::wstring &name)
{
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, runKey, name.c_str());
    // An entry that was already absent counts as removed, so repeating the call still succeeds.
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

std::optional<std::wstring> userValue(const std::wstring &key, const std::wstring &name)
{
    DWORD bytes = 0;
    const wchar_t *value = name.empty() ? nullptr : name.c_str();
    // This first call passes no buffer and only learns the size in bytes.
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value, RRF_RT_REG_SZ, nullptr, nullptr,
                     &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value, RRF_RT_REG_SZ, nullptr, text.data(),
                     &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    text.resize(bytes / sizeof(wchar_t));
    // The reported size counts the terminator, which must not stay in the returned string.
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

} // namespace bridge::win32
