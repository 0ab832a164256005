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

// A real directory (not a link) that this user owns, with none of the mode
// bits in `forbidden`.
bool isOursWithout(const QByteArray &path, mode_t forbidden)
{
    struct stat info
    {
    };
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & forbidden) == 0;
}

// A folder of this user's alone, that no one else may enter.
bool isPrivateFolder(const QByteArray &path)
{
    return isOursWithout(path, 077);
}

// Under the user's own state folder, not the shared temporary folder: there
// another user could make the folder first and so leave the bridge without
// its channel.
std::optional<QString> stateFolder()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    QDir().mkpath(state);
    const QByteArray ours = QFile::encodeName(state) + "/quorvelin-bridge";
    const QByteArray run = ours + "/run";
    // Each fails harmlessly when it exists; checked below.
    ::mkdir(ours.constData(), 0700);
    ::mkdir(run.constData(), 0700);
    // One who may write in the parent could swap the folder after the check.
    if (!isOursWithout(ours, 022) || !isPrivateFolder(run))
        return std::nullopt;
    return QFile::decodeName(run);
}

std::optional<QString> privateFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(runtime))
        return QFile::decodeName(runtime);
    return stateFolder();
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
