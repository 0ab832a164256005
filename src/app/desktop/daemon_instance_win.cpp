/*
 * Builds the daemon on first use and hands the same one to later callers. Both paths are given
 * native separators, and QCoreApplication must exist before the first call.
 */
#include "platform/process_runner.h"
#include "desktop/daemon.h"
#include "desktop/desktop_integration.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>

namespace bridge {

Daemon &Daemon::instance()
{
    static WindowsDaemon daemon(
        DesktopIntegration::instance(), ProcessRunner::system(),
        QDir::toNativeSeparators(QDir::tempPath()),
        QDir::toNativeSeparators(QCoreApplication::applicationFilePath()),
        ProcessRunner::windowsSystemFolder(QProcessEnvironment::systemEnvironment()));
    return daemon;
}

} // namespace bridge
