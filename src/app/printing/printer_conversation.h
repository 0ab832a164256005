#pragma once

#include "printing/printer_replies.h"

#include <QByteArray>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace bridge {

class Clock;
class ClockTimer;
class Latch;
class RawConnection;

// One connection's talk with a printer: whatever the printer sends is read
// and judged as it arrives, also while the bridge writes or waits, so
// nothing piles up and no close leaves unread data behind. Every wait ends
// by the conversation's own deadline at the latest.
class PrinterConversation
{
public:
    enum class End { open, closed, reset };

    PrinterConversation(Clock &clock, std::unique_ptr<RawConnection> connection,
                        std::chrono::milliseconds deadline);
    ~PrinterConversation();
    PrinterConversation(const PrinterConversation &) = delete;
    PrinterConversation &operator=(const PrinterConversation &) = delete;

    // Hands every byte to the system; throws PrinterWriteError when the
    // printer resets or closes first, takes nothing for the stall limit, or
    // the deadline passes.
    QCoro::Task<> write(QByteArray bytes);
    // Waits until `done` holds, the printer ends the connection or `limit`
    // passes; whether `done` held.
    QCoro::Task<bool> waitUntil(std::function<bool()> done, std::chrono::milliseconds limit);
    // Ends our side and reads on until the printer closes its own with every
    // byte of ours acknowledged (closed), resets, or `limit` passes: open,
    // or reset when it closed without acknowledging them all.
    QCoro::Task<End> finish(std::chrono::milliseconds limit);
    // Bytes of ours the printer has not acknowledged; 0 where the system does not tell.
    [[nodiscard]] qint64 unacknowledged() const;

    [[nodiscard]] PrinterReplies &replies() { return m_replies; }
    // For a conversation of other requests: what the printer sends goes to
    // `reader` instead of the replies.
    void setReader(std::function<void(QByteArrayView)> reader) { m_reader = std::move(reader); }
    [[nodiscard]] End end() const;
    // The conversation's own deadline has passed.
    [[nodiscard]] bool overdue() const { return m_overdue; }
    [[nodiscard]] QString failureText() const;

private:
    void readAll();
    void discardAll();
    QCoro::Task<> nextActivity();
    // A timer that wakes the waiting step, and sets `fired` (when given) first.
    [[nodiscard]] std::unique_ptr<ClockTimer> wakeAfter(std::chrono::milliseconds delay,
                                                        bool *fired);

    Clock &m_clock;
    std::unique_ptr<RawConnection> m_connection;
    PrinterReplies m_replies;
    std::function<void(QByteArrayView)> m_reader;
    std::unique_ptr<ClockTimer> m_deadline;
    bool m_overdue = false;
    // Opened by the connection's activity and by timers; one waiter at a time.
    std::shared_ptr<Latch> m_wake;
};

} // namespace bridge
