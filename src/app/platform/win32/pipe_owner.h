#pragma once

#include <string>

namespace bridge::win32 {

// The string form of the SID this process runs as ("S-1-5-21-…"); empty
// when it cannot be read.
std::wstring currentUserSid();

// The process at the other end of a connected named pipe runs as the same
// user as this one. `pipe` is the pipe's HANDLE; `peerIsServer` tells which
// end that process holds.
bool pipePeerIsCurrentUser(void *pipe, bool peerIsServer);

// The process at the other end of a connected named pipe, opened so its
// end can be waited for; null when it cannot be. Closed with closeProcess.
void *openPipePeerForWaiting(void *pipe, bool peerIsServer);
// Waits up to `limitMs` for the process to end; false when it still runs.
bool waitForProcess(void *process, int limitMs);
void closeProcess(void *process);

} // namespace bridge::win32
