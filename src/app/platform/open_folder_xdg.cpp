/*
 * Finds the command that opens a folder by following the desktop's MIME association files.
 * xdgFolderCommand turns the environment into a Places, reads the association files into an
 * ordered list of application ids, and takes the first id that commandOf can turn into a command.
 * commandOf finds the desktop entry, refuses it if it cannot be used here, and builds the
 * arguments from its Exec line in a fixed order: string escapes, splitting into words, field
 * codes. Files are read anew on each call, and one that cannot be opened counts as empty.
 */
#include "platform/open_folder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QUrl>

namespace bridge {

namespace {

const QString folderType = QStringLiteral("inode/directory");

// One group of an INI-like XDG file, its keys as written.
QHash<QString, QString> readGroup(const QString &path, const QString &group)
{
    QHash<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return values;
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            inGroup = line == u'[' + group + u']';
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (inGroup && equals > 0 && !line.startsWith(u'#')) {
            const QString key = line.first(equals).trimmed();
            // The first of two equal keys wins. A key with a language, such as Name[de], is a key
            // of its own and does not replace Name.
            if (!values.contains(key))
                values.insert(key, line.sliced(equals + 1).trimmed());
        }
    }
    return values;
}

QStringList ids(const QString &list)
{
    QStringList named = list.split(u';', Qt::SkipEmptyParts);
    for (QString &id : named)
        id = id.trimmed();
    return named;
}

struct Places
{
    QStringList desktops;     // lower case, the user's first
    QStringList configDirs;   // the user's first
    QStringList applications; // the user's first
    QStringList path;
};

QStringList dirList(const QProcessEnvironment &environment, const QString &name,
                    const QString &fallback)
{
    QStringList dirs;
    // Unset and empty both mean the fallback, but a value holding only relative paths gives an
    // empty list. With PATH=.:/usr/bin only /usr/bin is left.
    const QString given = environment.value(name);
    for (const QString &dir : (given.isEmpty() ? fallback : given).split(u':', Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(dir)) // a relative one is wherever this was started from
            dirs << dir;
    return dirs;
}

Places placesOf(const QProcessEnvironment &environment)
{
    Places places;
    for (const QString &desktop :
         environment.value(QStringLiteral("XDG_CURRENT_DESKTOP")).split(u':', Qt::SkipEmptyParts))
        places.desktops << desktop.toLower();
    const QString home = environment.value(QStringLiteral("HOME"));
    places.configDirs =
        dirList(environment, QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config")) +
        dirList(environment, QStringLiteral("XDG_CONFIG_DIRS"), QStringLiteral("/etc/xdg"));
    const QStringList dataDirs = dirList(environment, QStringLiteral("XDG_DATA_HOME"),
                                         home + QStringLiteral("/.local/share")) +
                                 dirList(environment, QStringLiteral("XDG_DATA_DIRS"),
                                         QStringLiteral("/usr/local/share:/usr/share"));
    for (const QString &dir : dataDirs)
        places.applications << dir + QStringLiteral("/applications");
    places.path = dirList(environment, QStringLiteral("PATH"), {});
    return places;
}

// The association files in the order the MIME applications rules read them.
QStringList associationFiles(const Places &places)
{
    QStringList files;
    // Folder by folder, the desktops' own files before the common one: for GNOME,
    // gnome-mimeapps.list and then mimeapps.list in the user's config folder, then the same pair
    // in the next. The application folders come after all config folders. This order decides which
    // default is tried first.
    for (const QStringList &dirs : {places.configDirs, places.applications}) {
        for (const QString &dir : dirs) {
            for (const QString &desktop : places.desktops)
                files << dir + u'/' + desktop + QStringLiteral("-mimeapps.list");
            files << dir + QStringLiteral("/mimeapps.list");
        }
    }
    return files;
}

// Where the desktop entry of `id` is: a "-" in an id may stand for a folder.
QString entryFile(const Places &places, const QString &id)
{
    // The first match hides the same id in later folders, even if commandOf then refuses it. So a
    // user's copy with Hidden=true takes a system-wide application out of the running.
    for (const QString &dir : places.applications) {
        if (QFileInfo(dir + u'/' + id).isFile())
            return dir + u'/' + id;
        // The folder is walked only when no file in it has the id as its name: tools-files.desktop
        // is then found as tools/files.desktop, whose relative path gives the id once slashes
        // become dashes.
        QDirIterator entries(dir, {QStringLiteral("*.desktop")}, QDir::Files,
                             QDirIterator::Subdirectories);
        while (entries.hasNext()) {
            const QString file = entries.next();
            if (QDir(dir).relativeFilePath(file).replace(u'/', u'-') == id)
                return file;
        }
    }
    return {};
}

QString executable(const Places &places, const QString &program)
{
    // A program given by path is not searched for and has to be absolute, as a relative one would
    // depend on the working folder.
    if (program.contains(u'/'))
        return QFileInfo(program).isExecutable() && QDir::isAbsolutePath(program) ? program
                                                                                  : QString();
    // Given an empty list, findExecutable would search this process's own PATH instead of the one
    // in the environment passed in.
    return places.path.isEmpty() ? QString() : QStandardPaths::findExecutable(program, places.path);
}

// A desktop entry string's escapes: \s \n \t \r \\.
QString unescaped(const QString &value)
{
    QString text;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != u'\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        const QChar next = value[++i];
        text += next == u's'   ? QChar(u' ')
                : next == u'n' ? QChar(u'\n')
                : next == u't' ? QChar(u'\t')
                : next == u'r' ? QChar(u'\r')
                               : next;
    }
    return text;
}

// The Exec line's arguments: blanks between them, double quotes around
// one, in which \", \`, \$ and \\ stand for themselves. None when the quotes
// do not close.
std::optional<QStringList> splitExec(const QString &exec)
{
    QStringList arguments;
    QString current;
    // Tells an empty quoted argument from no argument: "" sets it and is kept, while a run of
    // blanks adds nothing.
    bool started = false;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted) {
            if (c == u'"')
                quoted = false;
            else if (c == u'\\' && i + 1 < exec.size())
                current += exec[++i];
            else
                current += c;
        } else if (c == u'"') {
            // Quotes may open in the middle of a word and do not end it: a"b c"d is the one
            // argument ab cd.
            quoted = started = true;
        } else if (c == u' ' || c == u'\t') {
            if (started)
                arguments << std::exchange(current, {});
            started = false;
        } else {
            current += c;
            started = true;
        }
    }
    if (quoted)
        return std::nullopt;
    if (started)
        arguments << current;
    return arguments;
}

// The field codes: the folder for %f %F %u %U, the entry's own for %i %c
// %k, the rest dropped; the folder last when no code asks for it, as
// xdg-open does.
QStringList expanded(const QStringList &arguments, const QString &folder,
                     const QHash<QString, QString> &entry, const QString &entryPath)
{
    QStringList result;
    bool placed = false;
    for (const QString &argument : arguments) {
        // Handled as a whole argument because it becomes two, --icon and the icon's name, or none
        // when the entry has no icon.
        if (argument == QLatin1String("%i")) {
            if (const QString icon = entry.value(QStringLiteral("Icon")); !icon.isEmpty())
                result << QStringLiteral("--icon") << icon;
            continue;
        }
        QString text;
        for (qsizetype i = 0; i < argument.size(); ++i) {
            if (argument[i] != u'%' || i + 1 == argument.size()) {
                text += argument[i];
                continue;
            }
            const QChar code = argument[++i];
            if (code == u'f' || code == u'F') {
                text += folder;
                placed = true;
            } else if (code == u'u' || code == u'U') {
                text += QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded);
                placed = true;
            } else if (code == u'%') {
                text += u'%';
            } else if (code == u'c') {
                text += entry.value(QStringLiteral("Name"));
            } else if (code == u'k') {
                text += entryPath;
            } // deprecated and unknown codes are dropped
        }
        // An argument made up only of dropped codes vanishes, while one that was empty from the
        // start, written as "" in the entry, is passed on.
        if (!text.isEmpty() || argument.isEmpty())
            result << text;
    }
    if (!placed)
        result << folder;
    return result;
}

std::optional<FolderCommand> commandOf(const Places &places, const QString &id,
                                       const QString &folder)
{
    const QString path = entryFile(places, id);
    if (path.isEmpty())
        return std::nullopt;
    const QHash<QString, QString> entry = readGroup(path, QStringLiteral("Desktop Entry"));
    const auto isTrue = [&](const QString &key) {
        return entry.value(key).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    };
    if (entry.value(QStringLiteral("Type"), QStringLiteral("Application")) !=
            QLatin1String("Application") ||
        isTrue(QStringLiteral("Hidden")) || isTrue(QStringLiteral("Terminal")))
        return std::nullopt;
    // An entry whose TryExec program cannot be found is refused; one without TryExec goes on to
    // the test of Exec.
    if (const QString tryExec = unescaped(entry.value(QStringLiteral("TryExec")));
        !tryExec.isEmpty() && executable(places, tryExec).isEmpty())
        return std::nullopt;
    // Two layers of escapes are undone here: \\$ inside quotes in the file becomes \$ in
    // unescaped, and splitExec then makes it $.
    const std::optional<QStringList> words =
        splitExec(unescaped(entry.value(QStringLiteral("Exec"))));
    if (!words || words->isEmpty())
        return std::nullopt;
    const QString program = executable(places, words->first());
    if (program.isEmpty())
        return std::nullopt;
    return FolderCommand{program, expanded(words->mid(1), folder, entry, path)};
}

} // namespace

std::optional<FolderCommand> xdgFolderCommand(const QString &folder,
                                              const QProcessEnvironment &environment)
{
    const Places places = placesOf(environment);
    // The defaults first, in their files' order; then, as xdg-mime does, any
    // application associated with folders at all.
    QStringList candidates;
    QStringList removed;
    QStringList associated;
    for (const QString &file : associationFiles(places)) {
        candidates +=
            ids(readGroup(file, QStringLiteral("Default Applications")).value(folderType));
        associated += ids(readGroup(file, QStringLiteral("Added Associations")).value(folderType));
        removed += ids(readGroup(file, QStringLiteral("Removed Associations")).value(folderType));
    }
    // Read after the loop above, so these defaults rank below those from any mimeapps.list,
    // whatever folder it is in.
    for (const QString &dir : places.applications)
        candidates += ids(readGroup(dir + QStringLiteral("/defaults.list"),
                                    QStringLiteral("Default Applications"))
                              .value(folderType));
    for (const QString &dir : places.applications)
        associated +=
            ids(readGroup(dir + QStringLiteral("/mimeinfo.cache"), QStringLiteral("MIME Cache"))
                    .value(folderType));
    // Filtered only after all the files are read, so a removal counts wherever it stands. It
    // strikes associated applications alone: one named as a default is still tried.
    for (const QString &id : std::as_const(associated))
        if (!removed.contains(id))
            candidates << id;
    // When the first default is not installed, the next id in line gets its turn. An id listed
    // twice does no harm, as the second try is refused like the first.
    for (const QString &id : std::as_const(candidates))
        if (std::optional<FolderCommand> command = commandOf(places, id, folder))
            return command;
    return std::nullopt;
}

bool openFolderWith(const QString &folder, const QProcessEnvironment &environment,
                    const ProgramStarter &start)
{
    const std::optional<FolderCommand> command = xdgFolderCommand(folder, environment);
    // Without a command, start is not called and the result is false.
    return command && start(*command);
}

} // namespace bridge
