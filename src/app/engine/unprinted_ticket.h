#pragma once

#include "app_export.h"

#include <QString>

#include <optional>

namespace bridge {

// A ticket whose bytes went out and that did not print, or may have printed
// in part: the shop is told until someone dismisses it.
struct APP_EXPORT UnprintedTicket
{
    qint64 jobId = 0;
    std::optional<qint64> printerId;
    QString printerName;
    // "Ticket 26 did not print on Bar: print it again from the web app"
    [[nodiscard]] QString text() const;
    bool operator==(const UnprintedTicket &) const = default;
};

} // namespace bridge
