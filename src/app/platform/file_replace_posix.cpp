#include "platform/file_replace.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace bridge {

bool replaceFile(QFile &from, const QString &to, bool durable)
{
    if (durable && (!from.flush() || ::fsync(from.handle()) != 0))
        return false;
    from.close();
    if (::rename(QFile::encodeName(from.fileName()).constData(),
                 QFile::encodeName(to).constData()) != 0)
        return false;
    if (!durable)
        return true;
    // The rename is in the folder's entry: that is synced too.
    const int folder =
        ::open(QFile::encodeName(QFileInfo(to).path()).constData(), O_RDONLY | O_DIRECTORY);
    if (folder < 0)
        return false;
    const bool synced = ::fsync(folder) == 0;
    ::close(folder);
    return synced;
}

} // namespace bridge
