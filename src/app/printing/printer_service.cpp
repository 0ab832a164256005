#include "printing/printer_service.h"

#include "platform/clock.h"
#include "platform/raw_connection.h"
#include "platform/tcp_connect.h"
#include "printing/identity_question.h"
#include "printing/printer_conversation.h"
#include "printing/printer_unreachable.h"

namespace bridge {

namespace {

QCoro::Task<std::unique_ptr<PrinterConversation>>
connectTo(Clock &clock, QString host, quint16 port, std::optional<QHostAddress> sourceAddress,
          DialRule dialable, bool lowDelay, std::chrono::milliseconds deadline)
{
    std::unique_ptr<QTcpSocket> socket;
    try {
        socket = co_await connectTcp(clock, host, port, sourceAddress,
                                     LanPrinterService::connectTimeout, std::move(dialable));
    } catch (const TcpConnectError &e) {
        throw PrinterUnreachable(host, QString::fromStdString(e.what()));
    }
    // A request written behind bytes not yet acknowledged would otherwise
    // wait for the printer's delayed acknowledgement, some 40 ms a job.
    if (lowDelay)
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    std::unique_ptr<RawConnection> connection = RawConnection::adopt(*socket);
    if (!connection)
        throw PrinterUnreachable(host, QStringLiteral("The connection closed at once"));
    co_return std::make_unique<PrinterConversation>(clock, std::move(connection), deadline);
}

QString describe(const PrinterStatus &status)
{
    QStringList causes;
    if (status.paperOut)
        causes << QStringLiteral("out of paper");
    if (status.coverOpen)
        causes << QStringLiteral("cover open");
    if (status.error)
        causes << QStringLiteral("error");
    if (status.offline)
        causes << QStringLiteral("offline");
    return causes.join(QStringLiteral(", "));
}

bool answerComplete(const PrinterReplies &replies)
{
    return replies.statusComplete() || replies.garbled();
}

// Fills in `outcome` as the printer answers.
QCoro::Task<> converse(Clock &clock, QString host, quint16 port,
                       std::optional<QHostAddress> sourceAddress, DialRule dialable,
                       QByteArray bytes, SendPlan plan, Clearance clearance, PrintOutcome &outcome)
{
    const std::chrono::milliseconds reading = LanPrinterService::readingTime(bytes.size());
    // The clearance may hold the thread (a disk sync): it runs while the
    // printer is dialled or, when asked its state, while the printer answers.
    std::optional<QCoro::Task<>> cleared;
    if (!plan.askStatus)
        cleared.emplace(clearance());
    std::unique_ptr<PrinterConversation> talk =
        co_await connectTo(clock, host, port, sourceAddress, std::move(dialable), plan.askStatus,
                           LanPrinterService::jobDeadline + 2 * reading);
    PrinterReplies &replies = talk->replies();
    const std::function<bool()> answered = [&replies] { return answerComplete(replies); };
    if (plan.askStatus) {
        replies.expectAnswer(); // what a chatty printer said before is no answer
        const QByteArray request = escpos::statusRequest();
        try {
            co_await talk->write(request);
        } catch (const PrinterWriteError &) {
            throw PrinterNoAnswer(host, false); // cut off before a byte of the ticket
        }
        cleared.emplace(clearance());
        co_await talk->waitUntil(answered, LanPrinterService::statusDeadline);
        if (replies.garbled())
            throw PrinterNoAnswer(host, true); // its close reads no further
        outcome.before = replies.status();
        if (!outcome.before &&
            (plan.statusExpected || talk->end() != PrinterConversation::End::open))
            throw PrinterNoAnswer(host, false);
        if (outcome.before && outcome.before->blocksPrinting()) {
            co_await talk->finish(LanPrinterService::closeWait);
            throw PrinterNotReady(host, *outcome.before);
        }
    }
    co_await std::move(*cleared);
    co_await talk->write(bytes);

    const bool confirming = outcome.before && !plan.confirmId.isEmpty();
    if (outcome.before) {
        // Real-time requests are answered as they arrive, behind the ticket:
        // the answer shows the printer has all of it, and what it knew then.
        QByteArray requests = confirming ? escpos::confirmRequest(plan.confirmId) : QByteArray();
        requests += escpos::statusRequest();
        replies.expectAnswer();
        co_await talk->write(requests);
        co_await talk->waitUntil(answered, LanPrinterService::statusDeadline + reading);
        if (talk->end() == PrinterConversation::End::reset)
            throw PrinterWriteError(
                QStringLiteral("The printer reset the connection before taking every byte"));
        if (replies.garbled())
            throw PrinterWriteError(
                QStringLiteral("The printer answered with bytes that are no status"));
        outcome.after = replies.status();
        if (!outcome.after)
            throw PrinterWriteError(
                QStringLiteral("The printer did not say whether it has the whole ticket"));
        if (outcome.after->blocksPrinting())
            throw PrinterWriteError(
                QStringLiteral("The printer stopped before the ticket was out (%1)")
                    .arg(describe(*outcome.after)),
                outcome.after);
        if (plan.confirmExpected) {
            const QByteArray id = plan.confirmId;
            const std::function<bool()> confirmed = [&replies, id] {
                return replies.confirmed(id);
            };
            bool printed =
                co_await talk->waitUntil(confirmed, LanPrinterService::confirmWait + reading);
            // A slow printer, or one busy with another's ticket, is waited for
            // up to the job's deadline as long as it says it can print.
            while (!printed && talk->end() == PrinterConversation::End::open && !talk->overdue()) {
                replies.expectAnswer();
                const QByteArray ask = escpos::statusRequest();
                co_await talk->write(ask);
                const std::function<bool()> heard = [&replies, id] {
                    return replies.confirmed(id) || answerComplete(replies);
                };
                co_await talk->waitUntil(heard, LanPrinterService::statusDeadline);
                printed = replies.confirmed(id);
                const std::optional<PrinterStatus> now = replies.status();
                if (printed || replies.garbled() || !now)
                    break;
                outcome.after = now;
                if (now->blocksPrinting())
                    throw PrinterWriteError(
                        QStringLiteral("The printer stopped before the ticket was out (%1)")
                            .arg(describe(*now)),
                        now);
                printed = co_await talk->waitUntil(confirmed, LanPrinterService::confirmRecheck);
            }
            if (!printed)
                throw PrinterWriteError(
                    QStringLiteral("The printer did not confirm it printed the ticket"),
                    outcome.after);
        }
    }
    // Our close waits for the printer's own, so the tail of the ticket is not
    // lost to our close; a printer that resets instead threw away bytes it
    // had not read.
    const PrinterConversation::End end =
        co_await talk->finish(LanPrinterService::closeWait + reading);
    outcome.confirmed = confirming && replies.confirmed(plan.confirmId);
    // Its own ID back is its word that the ticket printed, whatever the close.
    if (end == PrinterConversation::End::reset && !outcome.confirmed)
        throw PrinterWriteError(
            QStringLiteral("The printer reset the connection before taking every byte"));
    // Without an answer behind the ticket, its close or, slow to close, its
    // acknowledgement of every byte shows it has all of it.
    if (end == PrinterConversation::End::open && !outcome.after && talk->unacknowledged() > 0)
        throw PrinterWriteError(
            QStringLiteral("The printer did not take the whole ticket before the time ran out"));
}

QCoro::Task<PrintOutcome> deliver(Clock &clock, QString host, quint16 port,
                                  std::optional<QHostAddress> sourceAddress, DialRule dialable,
                                  QByteArray bytes, SendPlan plan, Clearance clearance)
{
    PrintOutcome outcome;
    try {
        auto talking = converse(clock, host, port, sourceAddress, std::move(dialable),
                                std::move(bytes), std::move(plan), std::move(clearance), outcome);
        co_await std::move(talking);
    } catch (const PrinterWriteError &error) {
        // Whether it gave its state on this connection, for what is learnt of it.
        throw PrinterWriteError(QString::fromStdString(error.what()), error.status(),
                                outcome.before.has_value());
    }
    co_return outcome;
}

QCoro::Task<StatusAnswer> query(Clock &clock, QString host, quint16 port,
                                std::optional<QHostAddress> sourceAddress, DialRule dialable)
{
    std::unique_ptr<PrinterConversation> talk =
        co_await connectTo(clock, host, port, sourceAddress, std::move(dialable), true,
                           LanPrinterService::jobDeadline);
    PrinterReplies &replies = talk->replies();
    const QByteArray id = escpos::processIdForOther(clock.now());
    replies.expectAnswer();
    const QByteArray requests = escpos::statusRequest() + escpos::confirmRequest(id);
    co_await talk->write(requests);
    const std::function<bool()> answered = [&replies] { return answerComplete(replies); };
    co_await talk->waitUntil(answered, LanPrinterService::statusDeadline);
    // A printer that confirms answers that at once too, there being nothing
    // to print; the wait for it is short, since a job may be waiting to dial.
    if (replies.statusComplete() && !replies.garbled()) {
        const std::function<bool()> confirmed = [&replies, id] { return replies.confirmed(id); };
        co_await talk->waitUntil(confirmed, LanPrinterService::confirmGrace);
    }
    StatusAnswer answer;
    if (replies.garbled()) {
        answer.kind = StatusAnswer::Kind::garbled;
        co_return answer;
    }
    if (const std::optional<PrinterStatus> status = replies.status()) {
        answer.kind = StatusAnswer::Kind::status;
        answer.status = *status;
        answer.confirms = replies.confirmed(id);
    }
    co_await talk->finish(LanPrinterService::closeWait);
    co_return answer;
}

} // namespace

Clearance clearedNow()
{
    return []() -> QCoro::Task<> { co_return; };
}

PrinterNotReady::PrinterNotReady(QString host, PrinterStatus status)
    : std::runtime_error(QStringLiteral("The printer at %1 cannot print now (%2)")
                             .arg(host, describe(status))
                             .toStdString()),
      m_host(std::move(host)), m_status(status)
{
}

PrinterWriteError::PrinterWriteError(const QString &message, std::optional<PrinterStatus> status,
                                     bool gaveState)
    : std::runtime_error(message.toStdString()), m_status(status),
      m_gaveState(gaveState || status.has_value())
{
}

PrinterNoAnswer::PrinterNoAnswer(QString host, bool garbled)
    : std::runtime_error(
          (garbled ? QStringLiteral("The printer at %1 answered with bytes that are no status")
                   : QStringLiteral("The printer at %1 did not answer its status request"))
              .arg(host)
              .toStdString()),
      m_garbled(garbled)
{
}

std::chrono::milliseconds LanPrinterService::readingTime(qint64 size)
{
    return std::chrono::milliseconds(size * 1000 / slowestPace);
}

LanPrinterService::LanPrinterService(QString host, quint16 port,
                                     std::optional<QHostAddress> sourceAddress, Clock &clock,
                                     DialRule dialable)
    : m_host(std::move(host)), m_port(port), m_sourceAddress(std::move(sourceAddress)),
      m_clock(&clock), m_dialable(std::move(dialable))
{
}

QCoro::Task<PrintOutcome> LanPrinterService::send(QByteArray bytes, SendPlan plan,
                                                  Clearance clearance) const
{
    return deliver(*m_clock, m_host, m_port, m_sourceAddress, m_dialable, std::move(bytes),
                   std::move(plan), std::move(clearance));
}

QCoro::Task<StatusAnswer> LanPrinterService::queryStatus() const
{
    return query(*m_clock, m_host, m_port, m_sourceAddress, m_dialable);
}

QCoro::Task<std::optional<PrinterIdentity>> LanPrinterService::askIdentity() const
{
    return bridge::askIdentity(*m_clock, m_host, m_port, connectTimeout, m_dialable);
}

QCoro::Task<std::optional<PrinterIdentity>> PrinterTransport::askIdentity() const
{
    co_return std::nullopt;
}

} // namespace bridge
