/*
 * Appends time-stamped lines to bridge.log and moves full files on to numbered names. write()
 * drives it all: it opens the file when needed, rotates before a line that would pass the limit,
 * and flushes what it wrote. The first failure sets m_failed, which turns later calls into no-ops.
 */
#include "platform/log_file.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

#include <cstdio>

namespace bridge {

namespace {
constexpr QFileDevice::Permissions ownerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions ownerFolder = ownerFile | QFileDevice::ExeOwner;

QString numbered(const QString &folder, int n)
{
    return folder +
           (n == 0 ? QStringLiteral("/bridge.log") : QStringLiteral("/bridge.%1.log").arg(n));
}
} // namespace

LogFile::LogFile(QString folder, qint64 limit, int keep)
    : m_folder(std::move(folder)), m_limit(limit), m_keep(keep)
{
}

QString LogFile::defaultFolder()
{
#ifdef Q_OS_WIN
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/logs");
#else
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative path would depend on the folder the program was started from, so it is treated as
    // unset.
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/quorvelin-bridge");
#endif
}

QString LogFile::path() const
{
    return numbered(m_folder, 0);
}

bool LogFile::open()
{
    if (m_file.isOpen())
        return true;
    if (!QDir(m_folder).exists()) {
        if (!QDir().mkpath(m_folder))
            return false;
        // Only a folder made here is narrowed; one that already exists keeps the permissions it
        // has.
        QFile::setPermissions(m_folder, ownerFolder);
    }
    m_file.setFileName(path());
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    m_file.setPermissions(ownerFile);
    return true;
}

void LogFile::rotate()
{
    m_file.close();
    // The current file first: when another program holds it, the older files
    // stay as they are and writing goes on in it.
    const QString moving = m_folder + QStringLiteral("/bridge.rotating.log");
    // A leftover from an interrupted rotation would make the rename below fail, as QFile::rename
    // does not overwrite.
    QFile::remove(moving);
    if (!QFile::rename(path(), moving))
        return;
    // The oldest goes first and the rest move from the top down, so each target name is free. With
    // 5 files kept, 4 is removed, then 3 becomes 4, 2 becomes 3 and 1 becomes 2.
    QFile::remove(numbered(m_folder, m_keep - 1));
    for (int n = m_keep - 2; n >= 1; --n)
        QFile::rename(numbered(m_folder, n), numbered(m_folder, n + 1));
    QFile::rename(moving, numbered(m_folder, 1));
}

void LogFile::write(const QString &line)
{
    if (m_failed)
        return;
    const QByteArray bytes =
        (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) + line +
         QLatin1Char('\n'))
            .toUtf8();
    // With a limit of 1000, a file of 950 bytes takes a line of 50 but rotates for one of 51. An
    // empty file is never rotated, so a line longer than the limit still gets written.
    if (open() && m_file.size() + bytes.size() > m_limit && m_file.size() > 0) {
        rotate();
        open();
    }
    // write() may only fill a buffer; the flush makes a full disk show up here, while the failure
    // can still be reported.
    if (m_file.isOpen() && m_file.write(bytes) == bytes.size() && m_file.flush())
        return;
    // Standard output, not the debug log: that would come back here.
    m_failed = true;
    std::fprintf(stderr, "[bridge] cannot write the log file %s: %s; going on without it\n",
                 qPrintable(path()), qPrintable(m_file.errorString()));
    m_file.close();
}

} // namespace bridge
