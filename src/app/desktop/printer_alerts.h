#pragma once

#include "app_export.h"
#include "engine/bridge_runtime.h"
#include "models/printer_row.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>

namespace bridge {

// Tells the desktop once when a printer starts needing attention, once when
// its trouble changes and once when it is back, and once of each ticket that
// did not print, whatever the engine's listeners are called for in between.
class APP_EXPORT PrinterAlerts
{
public:
    using Notify = std::function<void(const QString &title, const QString &text)>;

    explicit PrinterAlerts(Notify notify) : m_notify(std::move(notify)) {}

    // The printers as they are now. `watching` is false while the bridge is
    // stopped or unpaired: then it says nothing and forgets what it told, so
    // that the next run tells afresh.
    void update(bool watching, const QList<PrinterRow> &printers);
    // The tickets that did not print, as the engine lists them now. Each is
    // told once, while watching: one that came while stopped is told when the
    // next run begins, one already told is not told again by a new run, as
    // nothing about it changed.
    void updateUnprinted(bool watching, const QList<BridgeRuntime::UnprintedTicket> &tickets);

private:
    Notify m_notify;
    QHash<qint64, PrinterCondition> m_told; // printers needing attention, as last told
    QSet<qint64> m_toldTickets;             // jobs told of, while they are listed
};

} // namespace bridge
