/*
 * Supplies the process-wide keep-alive object as a plain DesktopDaemon, built on first use.
 */
#include "services/daemon.h"
#include "services/desktop_integration.h"

namespace bridge {

Daemon &Daemon::instance()
{
    static DesktopDaemon daemon(DesktopIntegration::instance());
    return daemon;
}

} // namespace bridge
