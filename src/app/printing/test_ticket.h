#pragma once

#include "app_export.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace bridge {

// The short ticket a person prints from the console to see a printer work:
// its name, its address and the time, then a cut.
[[nodiscard]] APP_EXPORT QByteArray testTicket(const QString &printerName, const QString &address,
                                               const QDateTime &at);

} // namespace bridge
