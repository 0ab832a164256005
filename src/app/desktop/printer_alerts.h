#pragma once

#include "app_export.h"
#include "models/printer_row.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>

namespace bridge {

// Tells the desktop once when a printer starts needing attention, once when
// its trouble changes, and once when it is back, whatever the engine's
// listeners are called for in between.
class APP_EXPORT PrinterAlerts
{
public:
    using Notify = std::function<void(const QString &title, const QString &text)>;

    explicit PrinterAlerts(Notify notify) : m_notify(std::move(notify)) {}

    // The printers as they are now. `watching` is false while the bridge is
    // stopped or unpaired: then it says nothing and forgets what it told, so
    // that the next run tells afresh.
    void update(bool watching, const QList<PrinterRow> &printers);

private:
    Notify m_notify;
    QHash<qint64, PrinterCondition> m_told; // printers needing attention, as last told
};

} // namespace bridge
