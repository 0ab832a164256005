#include "async/detached.h"

#include "platform/debug_log.h"

#include <exception>

namespace bridge {

namespace {
QCoro::Task<> guard(QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (...) {
        debugLog(
            QStringLiteral("%1 failed: %2").arg(what, describeError(std::current_exception())));
    }
}
} // namespace

void startDetached(QCoro::Task<> task, const QString &what)
{
    // QCoro tasks start eagerly; dropping the wrapper lets it finish on its own.
    guard(std::move(task), what);
}

} // namespace bridge
