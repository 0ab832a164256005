#pragma once

#include "app_export.h"
#include "engine/bridge_runtime.h"
#include "models/printer_row.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace bridge {

class Clock;
class ClockTimer;

// Tells the desktop once when a printer starts needing attention, once when
// its trouble changes and once when it is back, and once of each ticket that
// did not print, whatever the engine's listeners are called for in between.
// While a printer needs someone and tickets wait for it, it reminds of it
// every few minutes; a printer running low on paper is told once until its
// paper is fine again. A printer followed to another address, or not
// followed for a reason the card gives, is told once of each.
class APP_EXPORT PrinterAlerts
{
public:
    using Notify = std::function<void(const QString &title, const QString &text)>;

    // A shop busy elsewhere hears of waiting tickets again this often.
    static constexpr std::chrono::milliseconds remindEvery{std::chrono::minutes(5)};

    explicit PrinterAlerts(Notify notify);
    PrinterAlerts(Notify notify, Clock &clock);
    ~PrinterAlerts();
    Q_DISABLE_COPY_MOVE(PrinterAlerts)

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
    // A printer needing attention, as last told.
    struct Told
    {
        PrinterRow row;
        QDateTime toldAt;
        // When this bridge first saw tickets waiting for it; none while none wait.
        std::optional<QDateTime> waitingSeenAt;
    };
    [[nodiscard]] std::optional<QDateTime> reminderDue(const Told &told) const;
    void remind();
    void tellFollowing(const QList<PrinterRow> &printers);
    void armReminder();

    Notify m_notify;
    Clock &m_clock;
    QHash<qint64, Told> m_told;
    QSet<qint64> m_toldPaperLow; // told of, until their paper is fine again
    QSet<qint64> m_toldTickets;  // jobs told of, while they are listed
    // What was told of following each printer, while the card says it.
    QHash<qint64, QString> m_toldFollowing;
    std::unique_ptr<ClockTimer> m_reminder;
    std::optional<QDateTime> m_reminderAt;
};

} // namespace bridge
