/*
 * Tries a list of addresses with a limited number of coroutines, asks those that connect for their
 * identity, and reports through signals. start() builds a State and queues the launch; each worker
 * then takes the next address from it until the list is used up. Workers hold the State by shared
 * pointer, so it outlives the search object, and its flag `over` tells them to stop. They must
 * check that flag after every co_await and every signal before touching the owner. The counters
 * have no lock, so all workers must run on one thread.
 */
#include "printing/printer_search.h"

#include "async/detached.h"
#include "platform/clock.h"
#include "platform/tcp_connect.h"
#include "printing/identity_question.h"

#include <QPointer>

#include <algorithm>

namespace bridge {

struct PrinterSearch::State
{
    // Becomes null when the search is destroyed.
    QPointer<PrinterSearch> owner;
    QList<LocalSubnet> subnets;
    QStringList addresses;
    // Index of the first address no worker has taken.
    qsizetype next = 0;
    int done = 0;
    int open = 0;
    int peak = 0;
    // Workers that have not run out of addresses; the one that brings this to zero reports the
    // end.
    int workers = 0;
    // Set once by cancelling, destruction or completion, and not cleared; a new search gets a new
    // State.
    bool over = false;
    QList<FoundPrinter> found;
    // Copies, so the attempts need nothing of the search.
    quint16 port = 0;
    std::chrono::milliseconds timeout{0};
    Connector connector;
    IdentityAsker asker;
};

namespace {

using State = PrinterSearch::State;

QCoro::Task<bool> connectOnce(Clock &clock, QString address, quint16 port,
                              std::chrono::milliseconds timeout)
{
    // Only a failed connection becomes false; another exception passes on to the caller.
    try {
        auto socket = co_await connectTcp(clock, address, port, std::nullopt, timeout);
        socket->close();
        co_return true;
    } catch (const TcpConnectError &) {
        co_return false;
    }
}

// Takes addresses until none is left or the search is over.
QCoro::Task<> work(std::shared_ptr<State> state)
{
    while (!state->over && state->next < state->addresses.size()) {
        // The index moves on before the first suspension, so two workers cannot take the same
        // address.
        const QString address = state->addresses[state->next++];
        // An attempt counts as open until its identity question is answered too, so the peak
        // covers both steps.
        state->peak = std::max(state->peak, ++state->open);
        const bool connected =
            co_await state->connector(address, state->port, std::nullopt, state->timeout);
        std::optional<PrinterIdentity> identity;
        if (connected && !state->over)
            identity = co_await state->asker(address, state->port);
        --state->open;
        // The owner may be gone by now, and an abandoned address is not counted as done.
        if (state->over)
            co_return;
        ++state->done;
        if (connected) {
            const FoundPrinter printer{address, identity};
            // Stored before the signal, so a slot that calls found() sees this printer.
            state->found.append(printer);
            Q_EMIT state->owner->printerFound(printer);
            if (state->over || !state->owner)
                co_return; // cancelled or destroyed in its slot
        }
        Q_EMIT state->owner->progressed(state->done, int(state->addresses.size()));
        if (state->over || !state->owner)
            co_return;
    }
    // Set before the signal, so running() is already false in the slot and a start() there cancels
    // nothing.
    if (--state->workers == 0 && !state->over) {
        state->over = true;
        Q_EMIT state->owner->finished(PrinterSearch::End::searched);
    }
}

} // namespace

PrinterSearch::PrinterSearch(Clock &clock, std::chrono::milliseconds timeout, quint16 port,
                             QObject *parent)
    : QObject(parent), m_clock(clock), m_timeout(timeout), m_port(port),
      m_lister(&listLocalSubnets), m_inRange(&isPrivateRange)
{
}

PrinterSearch::~PrinterSearch()
{
    // Workers stop at their next check, and no finished() is sent.
    if (m_state)
        m_state->over = true;
}

void PrinterSearch::start()
{
    // The old search's finished(cancelled) is queued here, ahead of the new one's first
    // progressed().
    if (running())
        cancel();
    auto state = std::make_shared<State>();
    state->owner = this;
    state->subnets = m_lister();
    state->addresses = searchAddresses(state->subnets, m_inRange);
    state->port = m_port;
    state->timeout = m_timeout;
    // The default callbacks capture the clock and time-out rather than `this`, since they may
    // still run after the search is destroyed.
    Clock &clock = m_clock;
    state->connector =
        m_connector ? m_connector
                    : Connector([&clock](QString address, quint16 port, std::optional<QString>,
                                         std::chrono::milliseconds timeout) {
                          return connectOnce(clock, std::move(address), port, timeout);
                      });
    const std::chrono::milliseconds timeout = m_timeout;
    state->asker =
        m_asker ? m_asker : IdentityAsker([&clock, timeout](QString address, quint16 port) {
            return askIdentity(clock, std::move(address), port, timeout);
        });
    m_state = state;
    if (state->addresses.isEmpty()) {
        state->over = true;
        end(End::noLocalNetwork);
        return;
    }
    // Three addresses get three workers, 254 get 64 by default. The full count is set before any
    // starts, so one that ends early cannot bring it to zero while others are still to start.
    state->workers = int(std::min<qsizetype>(m_maxConnections, state->addresses.size()));
    QMetaObject::invokeMethod(
        this,
        [state] {
            // cancel() or another start() may have come before this turn of the event loop.
            if (state->over)
                return;
            Q_EMIT state->owner->progressed(0, int(state->addresses.size()));
            if (state->over || !state->owner)
                return;
            // Counts down a copy, because workers lower the shared count as they end.
            for (int i = state->workers; i > 0; --i)
                startDetached(work(state), QStringLiteral("[search]"));
        },
        Qt::QueuedConnection);
}

void PrinterSearch::cancel()
{
    // Cancelling an idle or finished search sends no signal.
    if (!running())
        return;
    m_state->over = true;
    end(End::cancelled);
}

void PrinterSearch::end(End how)
{
    // With `this` as context, Qt drops the queued call if the search is destroyed first.
    QMetaObject::invokeMethod(
        this, [this, how] { Q_EMIT finished(how); }, Qt::QueuedConnection);
}

bool PrinterSearch::running() const
{
    return m_state && !m_state->over;
}

int PrinterSearch::done() const
{
    // Results stay readable after the end, until the next start() replaces the State; before the
    // first start() they are zero or empty.
    return m_state ? m_state->done : 0;
}

int PrinterSearch::total() const
{
    return m_state ? int(m_state->addresses.size()) : 0;
}

QList<LocalSubnet> PrinterSearch::subnets() const
{
    return m_state ? m_state->subnets : QList<LocalSubnet>();
}

QList<FoundPrinter> PrinterSearch::found() const
{
    return m_state ? m_state->found : QList<FoundPrinter>();
}

int PrinterSearch::peakConnections() const
{
    return m_state ? m_state->peak : 0;
}

} // namespace bridge
