/*
 * Replaces files by rename and, on request, forces contents and folder entries to disk with the
 * POSIX sync calls.
 */
#include "platform/file_replace.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace bridge {

bool replaceFile(QFile &from, const QString &to, bool durable)
{
    // The bytes are synced before the rename; otherwise a power cut could leave the new name on a
    // file whose contents never reached the disk.
    if (durable && (!from.flush() || ::fsync(from.handle()) != 0))
        return false;
    from.close();
    if (::rename(QFile::encodeName(from.fileName()).constData(),
                 QFile::encodeName(to).constData()) != 0)
        return false;
    if (!durable)
        return true;
    // The rename is in the folder's entry: that is synced too.
    return syncFolder(QFileInfo(to).path());
}

bool syncData(QFile &file)
{
    return file.flush() && ::fdatasync(file.handle()) == 0;
}

bool syncFolder(const QString &folder)
{
    const int handle = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (handle < 0)
        return false;
    const bool synced = ::fsync(handle) == 0;
    ::close(handle);
    return synced;
}

} // namespace bridge
