#pragma once

#include "app_export.h"
#include "platform/print_queues.h"

#include <QList>
#include <QString>

#include <optional>

namespace bridge {

// The one queue whose name is the printer's name, but for case, blanks and
// punctuation ("Kitchen Printer" and "Kitchen_Printer"); none when no queue
// or more than one matches. Only a suggestion: nothing is assigned by it.
[[nodiscard]] APP_EXPORT std::optional<QString> suggestedQueue(const QString &printerName,
                                                               const QList<PrintQueue> &queues);

} // namespace bridge
