#pragma once

#include "app_export.h"
#include "models/printer_row.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace bridge {

class BridgeRuntime;

// What the title and the tray say beside the engine's status: its
// attention, then each printer running low on paper, then the tickets
// waiting for each printer that the attention does not name already
// ("3 tickets waiting for Kitchen since 19:34"). None when there is nothing.
[[nodiscard]] APP_EXPORT std::optional<QString>
shownAttention(const std::optional<QString> &attention, const QList<PrinterRow> &printers,
               const QDateTime &now);

// The same of the engine, its printers counting only while it runs paired.
[[nodiscard]] APP_EXPORT std::optional<QString> shownAttention(const BridgeRuntime &runtime,
                                                               const QDateTime &now);
// That, or the engine's status label.
[[nodiscard]] APP_EXPORT QString shownStatusLine(const BridgeRuntime &runtime,
                                                 const QDateTime &now);

} // namespace bridge
