#pragma once

#include "app_export.h"

#include <QString>

#include <QCoro/QCoroTask>

namespace bridge {

// Starts `task` without waiting for it. An exception that escapes it is written
// to the debug log, prefixed with `what`, instead of being lost.
APP_EXPORT void startDetached(QCoro::Task<> task, const QString &what);

} // namespace bridge
