#pragma once

#include "app_export.h"

#include <QString>

#include <QCoro/QCoroTask>

namespace bridge {

class ProcessRunner;

// Registers the quorvelin:// pairing links for the current user, on every
// launch, so that a link opens this program with the code. Never fails:
// a failure is one debug line. Despite its name it also registers the
// scheme on Linux, through a desktop entry.
class APP_EXPORT WindowsUrlScheme
{
public:
    WindowsUrlScheme() = delete;

    // The registry on Windows, a desktop entry elsewhere.
    static QCoro::Task<> registerIfNeeded();

    // The three `reg add` runs, one after another, of reg.exe in
    // `systemFolder`; the first that cannot start ends the registration.
    static QCoro::Task<> registerWithReg(ProcessRunner &runner, QString executablePath,
                                         QString systemFolder);
    // A desktop entry in `applicationsFolder` handling x-scheme-handler/quorvelin.
    static void registerDesktopEntry(const QString &applicationsFolder,
                                     const QString &executablePath);
};

} // namespace bridge
