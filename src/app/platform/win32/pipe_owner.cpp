/*
 * Identifies the process at the other end of a named pipe, to compare its user with this process's
 * or to wait for it to end. The peer's process id comes from the pipe and is used to open the
 * process. User checks then read the SID from each process's token, and anything that cannot be
 * read counts as no match.
 */
#include "platform/win32/pipe_owner.h"

#include <windows.h>

#include <sddl.h>

#include <memory>
#include <vector>

namespace bridge::win32 {

namespace {

// unique_ptr skips the deleter for null, so a failed OpenProcess needs no special case.
struct HandleCloser
{
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The TOKEN_USER of a process, as raw bytes; empty on failure.
std::vector<unsigned char> tokenUser(HANDLE process)
{
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken))
        return {};
    const Handle token(rawToken);
    DWORD size = 0;
    // This first call is expected to fail; it only reports the size needed, which covers the
    // structure and the SID stored behind it.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return {};
    return buffer;
}

// The SID lies inside `user`, so the result is valid only while that buffer lives unchanged, and
// the buffer must not be empty.
PSID sidOf(std::vector<unsigned char> &user)
{
    return reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
}

// The id of the process at the other end of `pipe`; 0 when it cannot be read.
ULONG pipePeerId(void *pipe, bool peerIsServer)
{
    ULONG pid = 0;
    const BOOL known = peerIsServer ? GetNamedPipeServerProcessId(pipe, &pid)
                                    : GetNamedPipeClientProcessId(pipe, &pid);
    return known ? pid : 0;
}

} // namespace

std::wstring currentUserSid()
{
    std::vector<unsigned char> user = tokenUser(GetCurrentProcess());
    if (user.empty())
        return {};
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sidOf(user), &text))
        return {};
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

bool pipePeerIsCurrentUser(void *pipe, bool peerIsServer)
{
    const ULONG pid = pipePeerId(pipe, peerIsServer);
    if (pid == 0)
        return false;
    const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return false;
    std::vector<unsigned char> peer = tokenUser(process.get());
    std::vector<unsigned char> self = tokenUser(GetCurrentProcess());
    // The emptiness tests come first because sidOf reads the buffer without checking.
    return !peer.empty() && !self.empty() && EqualSid(sidOf(peer), sidOf(self));
}

void *openPipePeerForWaiting(void *pipe, bool peerIsServer)
{
    const ULONG pid = pipePeerId(pipe, peerIsServer);
    // SYNCHRONIZE is the only right that waiting needs.
    return pid == 0 ? nullptr : OpenProcess(SYNCHRONIZE, FALSE, pid);
}

bool waitForProcess(void *process, int limitMs)
{
    // A negative limit becomes 0, a plain poll; -1 cast to DWORD would be INFINITE and block until
    // the process ends.
    return WaitForSingleObject(process, DWORD(limitMs < 0 ? 0 : limitMs)) == WAIT_OBJECT_0;
}

void closeProcess(void *process)
{
    if (process)
        CloseHandle(process);
}

} // namespace bridge::win32
