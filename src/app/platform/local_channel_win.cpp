/*
 * Names the pipe after the user's SID and leaves the questions about the peer to the win32
 * helpers. PeerProcess takes its handle in the constructor and gives it up in the destructor, so
 * waitForEnd() can be called more than once in between.
 */
#include "platform/local_channel.h"

#include "platform/debug_log.h"
#include "platform/win32/pipe_owner.h"

namespace bridge::localChannel {

void adoptRuntimeFolder() {} // Windows has no such folder to name

bool adoptedRuntimeFolder()
{
    return false;
}

std::optional<QString> address(const QString &name)
{
    const std::wstring sid = win32::currentUserSid();
    if (sid.empty()) {
        debugLog(QStringLiteral("[bridge] no user SID for the single-instance channel"));
        return std::nullopt;
    }
    // For the name "chat" and the SID S-1-5-21-7 this gives "chat-S-1-5-21-7".
    return name + QLatin1Char('-') + QString::fromStdWString(sid);
}

bool peerIsThisUser(qintptr descriptor, bool peerIsServer)
{
    return win32::pipePeerIsCurrentUser(reinterpret_cast<void *>(descriptor), peerIsServer);
}

PeerProcess::PeerProcess(qintptr descriptor, bool peerIsServer)
    : m_handle(win32::openPipePeerForWaiting(reinterpret_cast<void *>(descriptor), peerIsServer))
{
}

PeerProcess::~PeerProcess()
{
    win32::closeProcess(m_handle);
}

bool PeerProcess::waitForEnd(int limitMs)
{
    // Without a handle the answer comes at once, whatever the limit.
    return !m_handle || win32::waitForProcess(m_handle, limitMs);
}

} // namespace bridge::localChannel
