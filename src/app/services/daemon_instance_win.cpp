/*
 * Supplies the process-wide keep-alive object as a WindowsDaemon, built on the first call.
 */
#include "platform/process_runner.h"
#include "services/daemon.h"
#include "services/desktop_integration.h"

#include <QCoreApplication>
#include <QDir>

namespace bridge {

Daemon &Daemon::instance()
{
    // Both paths are read once, at that first call, so the application object must exist by then.
    static WindowsDaemon daemon(DesktopIntegration::instance(), ProcessRunner::system(),
                                QDir::toNativeSeparators(QDir::tempPath()),
                                QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
    return daemon;
}

} // namespace bridge
