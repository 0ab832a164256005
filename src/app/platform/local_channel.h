#pragma once

#include "app_export.h"

#include <QString>

#include <optional>

namespace bridge::localChannel {

// The address of the per-user channel called `name`, in a place no other
// user can take: on Linux a socket in the user's runtime folder, or, when it
// is unset or open to others, in a 0700 folder under the user's state folder
// ($XDG_STATE_HOME or ~/.local/state, then quorvelin-bridge/run); on Windows
// a pipe named after the user's SID. None when no such place can be had.
[[nodiscard]] APP_EXPORT std::optional<QString> address(const QString &name);

// Where the session names no runtime folder, names this user's private
// folder for this process, so Qt and the channel share one private place.
void adoptRuntimeFolder();
// adoptRuntimeFolder named one: the session gave none.
[[nodiscard]] bool adoptedRuntimeFolder();

// The process at the other end of a connected local socket runs as this user.
[[nodiscard]] bool peerIsThisUser(qintptr descriptor, bool peerIsServer);

// The process at the other end of a connected local socket, held from now
// on, so its end can be waited for even after the channel has closed.
class PeerProcess
{
public:
    PeerProcess(qintptr descriptor, bool peerIsServer);
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    // Waits up to `limitMs` for it to end; false when it still runs. One
    // that could not be named counts as ended: the channel is all there is.
    [[nodiscard]] bool waitForEnd(int limitMs);

private:
    qint64 m_id = 0;
    void *m_handle = nullptr; // Windows: the process, opened while it ran
};

} // namespace bridge::localChannel
