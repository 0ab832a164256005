/*
 * Keeps the channel's socket in a folder only this user can enter, and learns who is at the other
 * end from the kernel's peer credentials. address() and adoptRuntimeFolder() both go through
 * privateFolder(), so they agree on the place: once adoption has set XDG_RUNTIME_DIR, later
 * look-ups read the same folder back from it. PeerProcess keeps just the peer's process number,
 * which waitForEnd() then polls.
 */
#include "platform/local_channel.h"

#include "platform/debug_log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <csignal>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bridge::localChannel {

namespace {

// A folder of this user's alone: a real directory, owned by us, that no one
// else may enter.
bool isPrivateFolder(const QByteArray &path)
{
    struct stat info
    {
    };
    // lstat does not follow links, so a symlink planted under the name fails the directory test.
    // The mask picks out the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and
    // is refused.
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::optional<QString> privateFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // A runtime folder that is set but fails the check gives none; there is no fall back to the
    // temporary folder.
    if (!runtime.isEmpty())
        return isPrivateFolder(runtime) ? std::optional(QFile::decodeName(runtime)) : std::nullopt;
    const QByteArray ours = QFile::encodeName(QDir::tempPath()) + "/quorvelin-bridge-" +
                            QByteArray::number(::geteuid());
    ::mkdir(ours.constData(), 0700); // fails harmlessly when it exists; checked below
    if (!isPrivateFolder(ours))
        return std::nullopt;
    return QFile::decodeName(ours);
}

bool adopted = false; // by adoptRuntimeFolder

} // namespace

void adoptRuntimeFolder()
{
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    if (const std::optional<QString> folder = privateFolder()) {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(*folder));
        adopted = true;
    }
}

bool adoptedRuntimeFolder()
{
    return adopted;
}

std::optional<QString> address(const QString &name)
{
    const std::optional<QString> folder = privateFolder();
    if (!folder) {
        debugLog(QStringLiteral("[bridge] no private folder for the single-instance channel"));
        return std::nullopt;
    }
    return *folder + QLatin1Char('/') + name;
}

bool peerIsThisUser(qintptr descriptor, bool)
{
    struct ucred peer
    {
    };
    socklen_t size = sizeof peer;
    return descriptor >= 0 &&
           ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           size == sizeof peer && peer.uid == ::geteuid();
}

PeerProcess::PeerProcess(qintptr descriptor, bool)
{
    struct ucred peer
    {
    };
    socklen_t size = sizeof peer;
    if (descriptor >= 0 &&
        ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
        size == sizeof peer)
        m_id = peer.pid;
}

PeerProcess::~PeerProcess() = default;

bool PeerProcess::waitForEnd(int limitMs)
{
    // The number stays 0 when the credentials could not be read. It must not reach kill, where 0
    // or less addresses a group of processes.
    if (m_id <= 0)
        return true;
    // Not our child: gone, or a zombie its parent has yet to reap.
    const auto ended = [this] {
        if (::kill(pid_t(m_id), 0) != 0) // another user's process under its number: ours ended
            return errno == ESRCH || errno == EPERM;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_id));
        // Counts as still running; if the process went in between, the kill in the next round
        // settles it.
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.readAll();
        // The program's name stands in parentheses and may itself hold spaces or a ')', so the
        // state is found from the last one: in "42 (a) b) Z 1" it is the Z two places on.
        const qsizetype afterName = line.lastIndexOf(')');
        return afterName >= 0 && line.mid(afterName + 2, 1) == "Z";
    };
    QElapsedTimer waited;
    waited.start();
    while (!ended()) {
        // Looked at after ended(), so a limit of 0 still gets one real check.
        if (waited.elapsed() >= limitMs)
            return false;
        QThread::msleep(20);
    }
    return true;
}

} // namespace bridge::localChannel
