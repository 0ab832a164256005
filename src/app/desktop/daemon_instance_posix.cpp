/*
 * Builds the daemon on first use from the desktop integration, the user's systemd unit and the
 * running program's path, so QCoreApplication must exist by then.
 */
#include "platform/process_runner.h"
#include "desktop/desktop_integration.h"
#include "desktop/systemd_user_daemon.h"

#include <QCoreApplication>

namespace bridge {

Daemon &Daemon::instance()
{
    static SystemdUserDaemon daemon(
        DesktopIntegration::instance(), SystemdUserUnit::forThisUser(ProcessRunner::system()),
        QCoreApplication::applicationFilePath(), SystemdUserUnit::runsThisProcess());
    return daemon;
}

} // namespace bridge
