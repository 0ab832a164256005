/*
 * Registers the running program as the link handler, handing registerWithReg its own path with
 * native separators.
 */
#include "platform/process_runner.h"
#include "services/windows_url_scheme.h"

#include <QCoreApplication>
#include <QDir>

namespace bridge {

QCoro::Task<> WindowsUrlScheme::registerIfNeeded()
{
    co_await registerWithReg(ProcessRunner::system(),
                             QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
}

} // namespace bridge
