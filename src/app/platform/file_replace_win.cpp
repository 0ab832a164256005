#include "platform/file_replace.h"

#include <QDir>
#include <QFile>

#include <io.h>
#include <windows.h>

namespace bridge {

namespace {
std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// A file no longer open is opened again to be flushed.
bool flushToDisk(const QString &path)
{
    const HANDLE file =
        ::CreateFileW(native(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = ::FlushFileBuffers(file) != 0;
    ::CloseHandle(file);
    return flushed;
}
} // namespace

bool syncData(QFile &file)
{
    if (!file.flush())
        return false;
    // Qt's descriptor wraps its own handle; when it has none, the file is opened again.
    const int descriptor = file.handle();
    const HANDLE handle = descriptor < 0 ? INVALID_HANDLE_VALUE
                                         : reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE)
        return flushToDisk(file.fileName());
    return ::FlushFileBuffers(handle) != 0;
}

// A folder's entries are kept by the file system's own log.
bool syncFolder(const QString &)
{
    return true;
}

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
