/*
 * Plays out the behaviour a test writes into one shared State and records there what happened. The
 * transports, the probe connector and the address lister each hold that State, so a change the
 * test makes applies to those already handed out. Hosts are matched by their exact string in the
 * State's sets and hashes. Waits run on the State's clock, so whoever drives that clock decides
 * when a slow or silent printer gets on.
 */
#include "in_memory_printers.h"

#include "platform/clock.h"
#include "printing/printer_unreachable.h"

#include <algorithm>

namespace bridge::test {

namespace {

// A connection to `key`, under way for as long as it lives.
class UnderWay
{
public:
    UnderWay(std::shared_ptr<InMemoryPrinters::State> state, QString key)
        : m_state(std::move(state)), m_key(std::move(key))
    {
        // The peak is per printer, not a sum over printers: two sends to one host at once count 1,
        // then 2, and raise the peak to 2, while one send to each of two hosts leaves it at 1.
        m_state->mostAtOnce = std::max(m_state->mostAtOnce, ++m_state->underWay[m_key]);
    }
    // Runs on a return, on a throw and when a suspended coroutine is destroyed, so no exit leaves
    // a connection counted.
    ~UnderWay() { --m_state->underWay[m_key]; }
    UnderWay(const UnderWay &) = delete;
    UnderWay &operator=(const UnderWay &) = delete;

private:
    std::shared_ptr<InMemoryPrinters::State> m_state;
    QString m_key;
};

// Holds no printer behaviour itself, so two transports for one host act as the same printer.
class FakeTransport final : public PrinterTransport
{
public:
    FakeTransport(std::shared_ptr<InMemoryPrinters::State> state, QString host,
                  std::optional<QHostAddress> source)
        : m_state(std::move(state)), m_host(std::move(host)), m_source(std::move(source))
    {
    }

    QCoro::Task<PrintOutcome> send(QByteArray bytes, SendPlan plan,
                                   Clearance clearance) const override
    {
        // Copies: the transport may be dropped while the send runs.
        auto state = m_state;
        const QString host = m_host;
        const std::optional<QHostAddress> source = m_source;
        // Counted before the refusal check, so `sends` includes refused jobs, which never reach
        // `delivered`.
        ++state->sends;
        const UnderWay sending(state, host);
        if (state->refusing.contains(host))
            throw PrinterUnreachable(host, QStringLiteral("Connection refused"));
        PrintOutcome outcome;
        if (plan.askStatus) {
            state->askedStatus.append(host);
            if (state->garbled.contains(host))
                throw PrinterNoAnswer(host, true);
            if (state->silent.contains(host)) {
                co_await state->clock->sleep(LanPrinterService::statusDeadline);
                // Without statusExpected the job goes on after the full deadline with `before`
                // empty, and so ends below unconfirmed.
                if (plan.statusExpected)
                    throw PrinterNoAnswer(host, false);
            } else {
                outcome.before = state->status.value(host);
                if (outcome.before->blocksPrinting())
                    throw PrinterNotReady(host, *outcome.before);
            }
        }
        // Asked for only once the status check has passed; if it throws, nothing is recorded as
        // delivered.
        auto clearing = clearance();
        co_await std::move(clearing);
        // A host's own entry wins even when it is zero: with sendTime 500 ms and an entry of 0,
        // that host sends without a sleep.
        const std::chrono::milliseconds time = state->sendTimeFor.value(host, state->sendTime);
        if (time.count() > 0)
            co_await state->clock->sleep(time);
        if (state->failing.contains(host))
            throw PrinterWriteError(QStringLiteral("The printer took no data for 30 seconds"),
                                    std::nullopt, outcome.before.has_value());
        // Recorded before the checks that follow, so a job that then fails as stopped or
        // unconfirmed still shows its bytes here.
        state->delivered.append({host, source, bytes});
        if (state->statusAfterNext.contains(host))
            state->status.insert(host, state->statusAfterNext.take(host));
        if (!outcome.before)
            co_return outcome;
        outcome.after = state->status.value(host);
        if (outcome.after->blocksPrinting())
            throw PrinterWriteError(QStringLiteral("The printer stopped before the ticket was out"),
                                    outcome.after);
        // An empty confirmId never counts as confirmed, so together with confirmExpected it fails
        // the job.
        outcome.confirmed = !plan.confirmId.isEmpty() && state->confirming.contains(host);
        if (plan.confirmExpected && !outcome.confirmed)
            throw PrinterWriteError(
                QStringLiteral("The printer did not confirm it printed the ticket"), outcome.after);
        co_return outcome;
    }

    // Never suspends, so it reads the members directly, without the copies send() takes.
    QCoro::Task<std::optional<PrinterIdentity>> askIdentity() const override
    {
        if (m_state->refusing.contains(m_host) || !m_state->answering.contains(m_host))
            co_return std::nullopt;
        co_return m_state->identities.value(m_host);
    }

    QCoro::Task<StatusAnswer> queryStatus() const override
    {
        auto state = m_state;
        const QString host = m_host;
        ++state->statusQueries;
        const UnderWay question(state, host);
        if (state->refusing.contains(host))
            throw PrinterUnreachable(host, QStringLiteral("Connection refused"));
        // Comes on top of the silent wait: a silent host takes queryTime plus statusDeadline.
        if (state->queryTime.count() > 0)
            co_await state->clock->sleep(state->queryTime);
        StatusAnswer answer;
        if (state->garbled.contains(host)) {
            answer.kind = StatusAnswer::Kind::garbled;
            co_return answer;
        }
        if (state->silent.contains(host)) {
            co_await state->clock->sleep(LanPrinterService::statusDeadline);
            co_return answer;
        }
        answer.kind = StatusAnswer::Kind::status;
        // A blocking status is returned here, not thrown as in send().
        answer.status = state->status.value(host);
        answer.confirms = state->confirming.contains(host);
        co_return answer;
    }

private:
    std::shared_ptr<InMemoryPrinters::State> m_state;
    QString m_host;
    std::optional<QHostAddress> m_source;
};

} // namespace

InMemoryPrinters::InMemoryPrinters(Clock &clock)
{
    // Only the pointer is kept, so the clock must outlive each transport or connector that may
    // still sleep on it.
    state->clock = &clock;
}

BridgeRuntime::PrinterFactory InMemoryPrinters::factory() const
{
    return [state = state](const QString &host, const std::optional<QHostAddress> &source) {
        return std::make_unique<FakeTransport>(state, host, source);
    };
}

ReachabilityProbe::AddressLister InMemoryPrinters::lister() const
{
    return [state = state]() -> QCoro::Task<QStringList> {
        QStringList addresses = state->localAddresses;
        co_return addresses;
    };
}

ReachabilityProbe::Connector InMemoryPrinters::connector() const
{
    return [state = state](QString printer, quint16, std::optional<QString>,
                           std::chrono::milliseconds timeout) -> QCoro::Task<bool> {
        const UnderWay attempt(state, printer);
        state->probeTimeouts.append(timeout);
        state->probed.append(printer);
        if (state->answering.contains(printer))
            co_return true;
        // `refusing` plays no part here: a host in that set alone is waited on for the whole
        // time-out. Nothing after the sleep reads the lambda's capture, as `attempt` holds its own
        // pointer to the State.
        co_await state->clock->sleep(timeout);
        co_return false;
    };
}

} // namespace bridge::test
