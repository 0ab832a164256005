// The Windows-only platform code, built with MinGW and run under wine.
#include "platform/win32/command_line.h"
#include "platform/win32/dpapi.h"
#include "platform/win32/pipe_owner.h"
#include "platform/win32/run_key.h"
#include "platform/win32/task_xml.h"
#include "platform/win32/url_scheme.h"
#include "win32/host_win32.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Both totals are printed at the end, and failed alone decides the exit code.
int passed = 0;
int failed = 0;

// A failed check is counted but does not end the run. Later checks must therefore cope with
// earlier failures, which is why they test blob before they dereference it.
void check(bool ok, const char *what)
{
    (ok ? passed : failed) += 1;
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
}

std::wstring wide(const std::u16string &text)
{
    // wchar_t has 16 bits on Windows, like char16_t, so copying unit by unit keeps surrogate pairs
    // intact.
    return std::wstring(text.begin(), text.end());
}

// What the C runtime makes of a command line: the arguments after the program.
std::vector<std::wstring> parsed(const std::wstring &line)
{
    int count = 0;
    LPWSTR *argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> out;
    for (int i = 1; i < count; ++i)
        out.emplace_back(argv[i]);
    // The array and its strings are one allocation, so a single LocalFree releases them, after the
    // loop has copied each string.
    LocalFree(argv);
    return out;
}

} // namespace

int main()
{
    using namespace bridge::win32;

    const std::string token = "tok-5f2a9c-secret";
    const auto blob = dpapiProtect(token);
    check(blob.has_value(), "a token is protected");
    check(blob && blob->find(token) == std::string::npos,
          "the protected form does not hold the token");
    // An empty optional never equals a string, so a failed unprotect fails this check as well.
    check(blob && dpapiUnprotect(*blob) == token, "the protected token reads back");

    // The length of 4 is given because the text holds a NUL: without it the string would end after
    // "a".
    const std::string binary("a\0b\xff", 4);
    const auto binaryBlob = dpapiProtect(binary);
    check(binaryBlob && dpapiUnprotect(*binaryBlob) == binary, "bytes with NUL survive");

    check(!dpapiUnprotect("not a protected blob").has_value(), "junk does not unprotect");

    // Windows reads 2n+1 backslashes before a quote as n backslashes and a literal quote. The
    // argument with two backslashes before its quote thus needs five on the command line, a
    // trailing backslash must not escape the closing quote, and an empty argument must not vanish.
    const std::vector<std::wstring> awkward{L"plain",
                                            L"two words",
                                            L"",
                                            L"say \"hi\"",
                                            L"C:\\dir with space\\",
                                            L"back\\\\\"quote",
                                            L"\"C:\\a b\\x.exe\" \"%1\""};
    check(parsed(commandLine(L"C:\\x\\prog.exe", awkward)) == awkward,
          "quoted arguments parse back unchanged");

    // The scheme's registration, run through reg.exe, lands in the registry as written.
    const std::u16string exe = u"C:\\Program Files\\Quorvelin & Co\\bridge.exe";
    bool ran = true;
    for (const auto &arguments : urlSchemeRegistration(exe)) {
        std::vector<std::wstring> args;
        for (const auto &a : arguments)
            args.push_back(wide(a));
        // After the first failure the && skips the remaining runs and ran stays false.
        ran = ran && runAndWait(commandLine(L"reg", args)) == 0;
    }
    check(ran, "the three reg runs succeed");
    check(userValue(L"Software\\Classes\\quorvelin", L"") ==
              std::wstring(L"URL:Quorvelin Bridge Pairing"),
          "the scheme's default value");
    // Windows recognises a URL scheme by the presence of this value and needs no data in it.
    check(userValue(L"Software\\Classes\\quorvelin", L"URL Protocol") == std::wstring(),
          "the URL Protocol value is empty");
    // Without the inner quotes the path would split at the space in "Program Files". Windows puts
    // the link in place of %1.
    check(userValue(L"Software\\Classes\\quorvelin\\shell\\open\\command", L"") ==
              std::wstring(L"\"C:\\Program Files\\Quorvelin & Co\\bridge.exe\" \"%1\""),
          "the open command quotes the path and the link");

    check(setRunEntry(L"Quorvelin Bridge", L"\"C:\\b.exe\"") &&
              runEntry(L"Quorvelin Bridge") == std::wstring(L"\"C:\\b.exe\""),
          "a login entry is written and read");
    check(removeRunEntry(L"Quorvelin Bridge") && !runEntry(L"Quorvelin Bridge"),
          "a login entry is removed");
    check(removeRunEntry(L"Quorvelin Bridge"), "removing a missing login entry is fine");

    const std::string bytes = utf16le(taskXml(u"C:\\Bücher & <Co>\\b.exe"));
    // Four bytes are compared: the mark FF FE, then "<" as 3C 00, which also shows the
    // little-endian order. The count is explicit because the last byte is a NUL.
    check(bytes.compare(0, 4, "\xFF\xFE<\0", 4) == 0, "the task file starts with the BOM");
    // A bare & is not well-formed XML, so the path must appear with &amp;.
    check(wide(taskXml(u"a&b")).find(L"<Command>a&amp;b</Command>") != std::wstring::npos,
          "the path is escaped in the task");

    using bridge::host::entryArguments;
    check(bridge::host::toUtf8(L"Zo\u00eb") == std::string("Zo\xc3\xab"), "UTF-16 to UTF-8");
    // Half a surrogate pair stands for no character and has no UTF-8 form.
    check(!bridge::host::toUtf8(std::wstring(L"a") + wchar_t(0xD800)),
          "an unpaired surrogate fails");
    // The third argument is "x" followed by a lone low surrogate. It becomes an empty string
    // instead of being dropped, so "last" keeps its position.
    const std::wstring line = std::wstring(L"prog.exe quorvelin://pair?code=AB \"two words\" x") +
                              wchar_t(0xDC00) + L" last";
    check(entryArguments(line.c_str()) ==
              std::vector<std::string>({"quorvelin://pair?code=AB", "two words", "", "last"}),
          "arguments split, converted, the broken one empty");

    const wchar_t *personalize =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    DWORD light = 0;
    RegSetKeyValueW(HKEY_CURRENT_USER, personalize, L"AppsUseLightTheme", REG_DWORD, &light,
                    sizeof(light));
    check(bridge::host::appsUseDarkTheme() == true, "AppsUseLightTheme 0 is dark");
    light = 1;
    // Changes the value between two calls, so an answer remembered from the first would fail the
    // next check.
    RegSetKeyValueW(HKEY_CURRENT_USER, personalize, L"AppsUseLightTheme", REG_DWORD, &light,
                    sizeof(light));
    check(bridge::host::appsUseDarkTheme() == false, "AppsUseLightTheme 1 is light");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, personalize, L"AppsUseLightTheme");
    check(!bridge::host::appsUseDarkTheme(), "no value: nothing to follow");

    using bridge::host::WindowRect;
    // 96 DPI is a scale of 1. At 120 the factor is 1.25: 10 becomes 12.5, cut to 12, and 1280
    // becomes 1600. At 168 it is 1.75: 10 becomes 17.5, cut to 17.
    const struct
    {
        unsigned dpi;
        WindowRect expected;
    } scales[] = {{96, {10, 10, 1280, 720}},
                  {120, {12, 12, 1600, 900}},
                  {144, {15, 15, 1920, 1080}},
                  {168, {17, 17, 2240, 1260}}};
    for (const auto &row : scales)
        check(bridge::host::scaledForDpi(bridge::host::kMainWindowLogical, row.dpi) == row.expected,
              "the main window scaled for the monitor's DPI, truncated");

    // The single-instance pipe: named after this user's SID, and trusted only
    // when the process at the other end runs as this user.
    const std::wstring sid = currentUserSid();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    check(sid.rfind(L"S-1-", 0) == 0, "this user's SID reads as S-1-…");
    const std::wstring pipeName = L"\\\\.\\pipe\\quorvelin-test-" + sid;
    HANDLE server = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512, 0, nullptr);
    // The client can open the pipe as soon as an instance exists, so no ConnectNamedPipe call is
    // needed. Both ends are in this process and so run as one user.
    HANDLE client = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    check(server != INVALID_HANDLE_VALUE && client != INVALID_HANDLE_VALUE, "a pipe connects");
    // The flag says which peer to look up: true asks from the client's handle who serves the pipe,
    // false asks from the server's handle who opened it. Both handles must still be open.
    check(pipePeerIsCurrentUser(client, true), "the pipe's server runs as this user");
    check(pipePeerIsCurrentUser(server, false), "the pipe's client runs as this user");
    CloseHandle(client);
    CloseHandle(server);
    check(!pipePeerIsCurrentUser(INVALID_HANDLE_VALUE, true), "no pipe: not trusted");

    std::printf("%d passed, %d failed\n", passed, failed);
    // A non-zero exit code tells the calling script that some check failed.
    return failed == 0 ? 0 : 1;
}
