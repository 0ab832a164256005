/*
 * Registers the link scheme on POSIX systems with a desktop entry in the user's applications
 * folder, for the running executable.
 */
#include "pairing/windows_url_scheme.h"

#include <QCoreApplication>
#include <QStandardPaths>

namespace bridge {

QCoro::Task<> WindowsUrlScheme::registerIfNeeded()
{
    registerDesktopEntry(QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation),
                         QCoreApplication::applicationFilePath());
    co_return;
}

} // namespace bridge
