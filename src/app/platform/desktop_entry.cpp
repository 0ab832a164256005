/*
 * Quotes program paths for desktop entries and writes small text files by way of a temporary file
 * that replaces the target on commit.
 */
#include "platform/desktop_entry.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

namespace bridge {

QString desktopEntryQuoted(const QString &executablePath)
{
    QString quoted;
    for (const QChar c : executablePath) {
        // Two layers of escaping: a$b becomes a\$b here, then a\\$b below. A single backslash ends
        // up as four.
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    // The value itself escapes backslashes once more, and field codes use %.
    quoted.replace(u'\\', QStringLiteral("\\\\")).replace(u'%', QStringLiteral("%%"));
    return u'"' + quoted + u'"';
}

void writeTextFile(const QString &path, const QString &contents)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw std::runtime_error(QStringLiteral("cannot make %1").arg(folder).toStdString());
    QSaveFile file(path);
    const QByteArray bytes = contents.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush() ||
        !file.commit()) {
        // Read before cancelWriting(), so the message is that of the step that failed.
        const QString error = file.errorString();
        file.cancelWriting();
        throw std::runtime_error(error.toStdString());
    }
}

} // namespace bridge
