#pragma once

#include "app_export.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QProcessEnvironment;

namespace bridge {

// Opens `folder` with the desktop's own folder handler: Explorer on
// Windows; elsewhere the default application for folders, found as xdg-open
// finds it, but never a program that runs in a terminal (a text browser
// would take over the terminal the bridge was started from). False, with
// nothing started, when there is no such handler.
APP_EXPORT bool openFolder(const QString &folder);

// A program and its arguments, as a desktop entry's Exec line gives them.
struct FolderCommand
{
    QString program;
    QStringList arguments;
    bool operator==(const FolderCommand &) const = default;
};

// Starts a program apart from this one; false when it could not start.
using ProgramStarter = std::function<bool(const FolderCommand &command)>;

// The XDG way, with the desktop's folders read from `environment`
// (XDG_CURRENT_DESKTOP, XDG_CONFIG_HOME and _DIRS, XDG_DATA_HOME and _DIRS,
// HOME, PATH): the first application the MIME association files name for
// inode/directory that is installed, runs outside a terminal and whose
// program is there.
[[nodiscard]] APP_EXPORT std::optional<FolderCommand>
xdgFolderCommand(const QString &folder, const QProcessEnvironment &environment);
APP_EXPORT bool openFolderWith(const QString &folder, const QProcessEnvironment &environment,
                               const ProgramStarter &start);

} // namespace bridge
