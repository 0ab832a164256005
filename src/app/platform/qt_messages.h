#pragma once

#include <QString>
#include <QtGlobal>

namespace bridge {

// Qt's own warnings and QML errors go where the bridge's lines go (standard
// output and the log file), with their level and category. On Windows they
// would otherwise reach only a debugger.
void routeQtMessages();

// The line a Qt message becomes: "[qt] warning qt.network.ssl: …", with
// pairing codes and tokens that a URL in it may carry blanked out.
[[nodiscard]] QString qtMessageLine(QtMsgType type, const char *category, const QString &message);

} // namespace bridge
