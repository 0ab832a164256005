#include "platform/detached.h"

#include "platform/debug_log.h"

#include <exception>

namespace bridge {

namespace {
QCoro::Task<> guard(QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        debugLog(QStringLiteral("%1 failed: %2").arg(what, QString::fromUtf8(e.what())));
    } catch (...) {
        debugLog(QStringLiteral("%1 failed with an unknown error").arg(what));
    }
}
} // namespace

void startDetached(QCoro::Task<> task, const QString &what)
{
    // QCoro tasks start eagerly; dropping the wrapper lets it finish on its own.
    guard(std::move(task), what);
}

} // namespace bridge
