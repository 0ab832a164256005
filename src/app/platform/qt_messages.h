#pragma once

#include "app_export.h"

#include <QString>
#include <QtGlobal>

namespace bridge {

// Qt's own warnings and QML errors go where the bridge's lines go (standard
// output and the log file), with their level and category. On Windows they
// would otherwise reach only a debugger.
APP_EXPORT void routeQtMessages();

// The line a Qt message becomes: "[qt] warning qt.network.ssl: …", with
// pairing codes and tokens that a URL in it may carry blanked out.
[[nodiscard]] APP_EXPORT QString qtMessageLine(QtMsgType type, const char *category,
                                               const QString &message);

} // namespace bridge
