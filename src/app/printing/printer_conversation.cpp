#include "printing/printer_conversation.h"

#include "platform/clock.h"
#include "async/latch.h"
#include "platform/raw_connection.h"
#include "printing/printer_service.h"

namespace bridge {

namespace {
// How often a connection the printer closed is looked at for its
// acknowledgements or a reset.
constexpr std::chrono::milliseconds afterCloseLook{10};
} // namespace

PrinterConversation::PrinterConversation(Clock &clock, std::unique_ptr<RawConnection> connection,
                                         std::chrono::milliseconds deadline)
    : m_clock(clock), m_connection(std::move(connection)), m_wake(std::make_shared<Latch>())
{
    m_deadline = wakeAfter(deadline, &m_overdue);
    // A later turn: the connection must not be dropped inside its own signal.
    QObject::connect(m_connection.get(), &RawConnection::activity, m_connection.get(),
                     [this] { m_wake->openLater(m_connection.get()); });
}

PrinterConversation::~PrinterConversation()
{
    // What the printer still said is taken first: a close with unread data
    // would reset the connection.
    if (m_connection->peer() == RawConnection::Peer::open)
        readAll();
}

PrinterConversation::End PrinterConversation::end() const
{
    switch (m_connection->peer()) {
    case RawConnection::Peer::open:
        return End::open;
    case RawConnection::Peer::closed:
        return End::closed;
    case RawConnection::Peer::reset:
        break;
    }
    return End::reset;
}

qint64 PrinterConversation::unacknowledged() const
{
    return m_connection->unacknowledged();
}

QString PrinterConversation::failureText() const
{
    return m_connection->errorText();
}

void PrinterConversation::readAll()
{
    m_connection->receive([this](QByteArrayView bytes) {
        if (m_reader)
            m_reader(bytes);
        else
            m_replies.take(bytes);
    });
}

void PrinterConversation::discardAll()
{
    // Nothing said while the ticket goes out answers anything asked after it.
    m_connection->receive([](QByteArrayView) {});
}

std::unique_ptr<ClockTimer> PrinterConversation::wakeAfter(std::chrono::milliseconds delay,
                                                           bool *fired)
{
    return m_clock.singleShot(delay, [this, fired] {
        if (fired)
            *fired = true;
        m_wake->open();
    });
}

QCoro::Task<> PrinterConversation::nextActivity()
{
    // Each wait has a latch of its own, so an opening meant for the last
    // one is not lost and not taken twice.
    const std::shared_ptr<Latch> wake = m_wake;
    co_await wake->wait();
    if (m_wake == wake)
        m_wake = std::make_shared<Latch>();
}

QCoro::Task<> PrinterConversation::write(QByteArray bytes)
{
    qsizetype sent = 0;
    bool stalled = false;
    std::unique_ptr<ClockTimer> stall;
    const auto armStall = [&] {
        stalled = false;
        stall = wakeAfter(LanPrinterService::stallTimeout, &stalled);
    };
    armStall();
    m_connection->wantWritable(true);
    for (;;) {
        discardAll();
        bool progress = false;
        while (sent < bytes.size()) {
            const qint64 n = m_connection->send(QByteArrayView(bytes).sliced(sent));
            if (n <= 0)
                break;
            sent += n;
            progress = true;
        }
        if (m_connection->peer() == RawConnection::Peer::reset)
            throw PrinterWriteError(m_connection->errorText());
        if (sent == bytes.size())
            break;
        // A printer that closed its end throws away what still comes.
        if (m_connection->peer() == RawConnection::Peer::closed)
            throw PrinterWriteError(
                QStringLiteral("The printer closed the connection before taking every byte"));
        if (progress)
            armStall(); // a slow printer is fine as long as it keeps taking bytes
        else if (stalled)
            throw PrinterWriteError(QStringLiteral("The printer took no data for %1 seconds")
                                        .arg(LanPrinterService::stallTimeout.count() / 1000));
        if (m_overdue)
            throw PrinterWriteError(QStringLiteral("The printer did not take the ticket in time"));
        auto waiting = nextActivity();
        co_await std::move(waiting);
    }
    m_connection->wantWritable(false);
}

QCoro::Task<bool> PrinterConversation::waitUntil(std::function<bool()> done,
                                                 std::chrono::milliseconds limit)
{
    bool late = false;
    const auto timer = wakeAfter(limit, &late);
    for (;;) {
        readAll();
        if (done())
            co_return true;
        if (late || m_overdue || m_connection->peer() != RawConnection::Peer::open)
            co_return false;
        auto waiting = nextActivity();
        co_await std::move(waiting);
    }
}

QCoro::Task<PrinterConversation::End> PrinterConversation::finish(std::chrono::milliseconds limit)
{
    m_connection->shutdownWrite();
    bool late = false;
    const auto timer = wakeAfter(limit, &late);
    for (;;) {
        readAll();
        const RawConnection::Peer peer = m_connection->peer();
        if (peer == RawConnection::Peer::reset)
            co_return End::reset;
        // Its close counts once every byte of ours is acknowledged: a printer
        // that closed before reading them answers them with a reset.
        if (peer == RawConnection::Peer::closed && m_connection->unacknowledged() == 0) {
            readAll();
            co_return end();
        }
        if (late || m_overdue)
            co_return peer == RawConnection::Peer::closed ? End::reset : End::open;
        // After the close nothing wakes the connection; it is looked at again shortly.
        std::unique_ptr<ClockTimer> poll;
        if (peer == RawConnection::Peer::closed)
            poll = wakeAfter(afterCloseLook, nullptr);
        auto waiting = nextActivity();
        co_await std::move(waiting);
    }
}

} // namespace bridge
