/*
 * Registers the link scheme on Windows by awaiting registerWithReg(), which gets the running
 * executable's path with native separators and the system folder.
 */
#include "platform/process_runner.h"
#include "pairing/windows_url_scheme.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>

namespace bridge {

QCoro::Task<> WindowsUrlScheme::registerIfNeeded()
{
    co_await registerWithReg(
        ProcessRunner::system(), QDir::toNativeSeparators(QCoreApplication::applicationFilePath()),
        ProcessRunner::windowsSystemFolder(QProcessEnvironment::systemEnvironment()));
}

} // namespace bridge
