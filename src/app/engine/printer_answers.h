#pragma once

#include "printing/printer_service.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <chrono>

namespace bridge {

// What this run has learnt of how the printer at each address answers:
// whether it gives its state, and whether it confirms what it printed. A
// printer that answered once is expected to answer every time; only one that
// never did, after a few tries, is sent to without asking, and it is asked
// again now and then.
class PrinterAnswers
{
public:
    static constexpr int triesBeforeStatusless = 3;
    static constexpr std::chrono::milliseconds askStatuslessAgain{std::chrono::minutes(10)};

    // How the next job goes to `host`, confirmed by `confirmId`.
    [[nodiscard]] SendPlan planFor(const QString &host, QByteArray confirmId,
                                   const QDateTime &now) const;
    // A job under `plan` went out and was taken.
    void delivered(const QString &host, const SendPlan &plan, const PrintOutcome &outcome,
                   const QDateTime &now);
    // It answered a status request, on a job that then went wrong.
    void gaveState(const QString &host) { m_hosts[host].answered = true; }
    // A question of its own, answered or not.
    void asked(const QString &host, const StatusAnswer &answer, const QDateTime &now);

    [[nodiscard]] bool answersStatus(const QString &host) const;
    [[nodiscard]] bool isStatusless(const QString &host) const;
    [[nodiscard]] bool confirms(const QString &host) const;
    void forget() { m_hosts.clear(); }

private:
    struct Voice
    {
        bool answered = false;
        bool confirms = false;
        int misses = 0; // while it never answered
        QDateTime lastMiss;
    };
    void missed(Voice &voice, const QDateTime &now);

    QHash<QString, Voice> m_hosts;
};

} // namespace bridge
