// The Windows-only platform code, built with MinGW and run under wine.
#include "platform/socket_shutdown.h"
#include "platform/win32/dpapi.h"

#include <cstdio>
#include <string>

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const char *what)
{
    (ok ? passed : failed) += 1;
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
}

} // namespace

int main()
{
    using namespace bridge::win32;

    const std::string token = "tok-5f2a9c-secret";
    const auto blob = dpapiProtect(token);
    check(blob.has_value(), "a token is protected");
    check(blob && blob->find(token) == std::string::npos, "the protected form does not hold the token");
    check(blob && dpapiUnprotect(*blob) == token, "the protected token reads back");

    const std::string binary("a\0b\xff", 4);
    const auto binaryBlob = dpapiProtect(binary);
    check(binaryBlob && dpapiUnprotect(*binaryBlob) == binary, "bytes with NUL survive");

    check(!dpapiUnprotect("not a protected blob").has_value(), "junk does not unprotect");

    check(!bridge::shutdownSending(-1), "shutting down no socket fails");

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
