#include "platform/file_replace.h"

#include <QDir>
#include <QFile>

#include <windows.h>

namespace bridge {

namespace {
std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// Qt keeps no handle Windows can flush, so the file is opened again for it.
bool flushToDisk(const QString &path)
{
    const HANDLE file = ::CreateFileW(native(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = ::FlushFileBuffers(file) != 0;
    ::CloseHandle(file);
    return flushed;
}
} // namespace

bool replaceFile(QFile &from, const QString &to, bool durable)
{
    if (!from.flush())
        return false;
    from.close();
    if (durable && !flushToDisk(from.fileName()))
        return false;
    DWORD flags = MOVEFILE_REPLACE_EXISTING;
    if (durable)
        flags |= MOVEFILE_WRITE_THROUGH;
    return ::MoveFileExW(native(from.fileName()).c_str(), native(to).c_str(), flags) != 0;
}

} // namespace bridge
