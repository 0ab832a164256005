#pragma once

#include <QString>

#include <QCoro/QCoroTask>

namespace bridge {

// Starts `task` without waiting for it. An exception that escapes it is written
// to the debug log, prefixed with `what`, instead of being lost.
void startDetached(QCoro::Task<> task, const QString &what);

} // namespace bridge
