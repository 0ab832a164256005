/*
 * Drives LanPrinterService over real loopback TCP connections and checks both what the far end
 * received and what the caller is told. A test sets up a fake printer or a bare QTcpServer, starts
 * send() or queryStatus(), turns the event loop until the far end or the task reaches some point,
 * and then reads the result or the expected exception. Where the service is given the fake clock,
 * its deadlines pass as a test advances that clock, so a wait has to be under way before time is
 * moved. Tests that pass Clock::system() run in real time. The limits given to get() and failure()
 * are there so that a hang ends as a failed test.
 */
#include "async/latch.h"
#include "fake_clock.h"
#include "fake_printer.h"
#include "pending.h"
#include "printing/printer_service.h"
#include "printing/printer_unreachable.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
// Declared by hand with C linkage, since a C++ declaration would be mangled and not match the
// symbol in the sanitizer's runtime.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace bridge;
using namespace std::chrono_literals;

// QTest::addColumn and QFETCH pass values through Qt's metatype system, so the non-Qt types used
// as data columns are declared to it here.
Q_DECLARE_METATYPE(bridge::PrinterStatus)
Q_DECLARE_METATYPE(bridge::test::FakePrinter::Confirm)
Q_DECLARE_METATYPE(std::chrono::milliseconds)

namespace {
// Wine's ntdll exports wine_get_version and that of Windows does not, so finding the symbol tells
// the two apart. Tests that depend on a reset being reported as one ask this before they run.
bool runningUnderWine()
{
#ifdef Q_OS_WIN
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// A function of its own rather than a coroutine lambda: a lambda's captures live in the closure
// object, which may be gone when the coroutine resumes, while this parameter is kept in the
// coroutine's frame. It is still a reference, so the latch must outlive the wait.
QCoro::Task<> awaitGate(Latch &gate)
{
    co_await gate.wait();
}

// A clearance that completes when `gate` opens, and notes that it was started.
Clearance opensWith(Latch &gate, bool &started)
{
    // Both are captured by reference and must outlive the send. `started` turns true when the
    // service calls the clearance, not when the clearance is made, which lets a test see how early
    // it is called.
    return [&gate, &started] {
        started = true;
        return awaitGate(gate);
    };
}

// Copies: a use of the library's own constants would need them exported.
constexpr std::chrono::milliseconds statusDeadline = LanPrinterService::statusDeadline;
// The stall test moves the clock by this constant but expects the literal text "30 seconds" in the
// message, so the two have to change together.
constexpr std::chrono::milliseconds stallTimeout = LanPrinterService::stallTimeout;
// The fixed part of the first wait for a confirmation; the reading time of the ticket is added to
// it.
constexpr std::chrono::milliseconds confirmWait = LanPrinterService::confirmWait;
// How far the clock is moved for a status query that has its state but no confirmation, after
// which it must answer.
constexpr std::chrono::milliseconds confirmGrace = LanPrinterService::confirmGrace;
constexpr std::chrono::milliseconds jobDeadline = LanPrinterService::jobDeadline;
// The fixed part of the wait for the printer to close its end, to which the ticket's reading time
// is added as well.
constexpr std::chrono::milliseconds closeWait = LanPrinterService::closeWait;

// Asked its state before and after the bytes, or plainly sent.
SendPlan plan(bool askStatus)
{
    // The other fields keep SendPlan's defaults. A test that needs statusExpected, confirmId or
    // confirmExpected sets them on the copy it gets back.
    SendPlan plan;
    plan.askStatus = askStatus;
    return plan;
}

// The heap this process has in use; none where it cannot be told.
std::optional<qint64> heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    // Tested before glibc, because AddressSanitizer replaces malloc and glibc's own counters would
    // then miss these allocations.
    return qint64(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    // uordblks counts the bytes handed out, not the free blocks malloc keeps for reuse. mallinfo2
    // has size_t fields, where the older mallinfo has int ones that wrap on a large heap.
    return qint64(mallinfo2().uordblks);
#else
    // No value, rather than zero, lets the caller leave its check out instead of comparing against
    // a made-up figure.
    return std::nullopt;
#endif
}

// The seed is fixed and the generator is made anew on each call, so the same size gives the same
// bytes and a failure can be repeated.
QByteArray randomBytes(qsizetype size)
{
    // Left uninitialized because the loop below writes each byte; bounded(256) gives 0 to 255, so
    // zero bytes and control codes occur in a job too.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (char &b : bytes)
        b = static_cast<char>(generator.bounded(256));
    return bytes;
}
} // namespace

// One object serves the whole run, so `clock` keeps the time earlier tests moved it to. Tests
// therefore advance it by durations and compare counts with ones taken beforehand, instead of
// relying on absolute values. A slot whose name ends in _data supplies the rows for the slot
// without that ending.
class TestPrinterService : public QObject
{
    Q_OBJECT

    test::FakeClock clock;

private Q_SLOTS:
    void bytesArriveUnchanged_data()
    {
        QTest::addColumn<QByteArray>("job");
        QTest::addColumn<bool>("askStatus");
        // The length is passed because the constructor without one stops at the first zero byte
        // and would drop the end of the job.
        const QByteArray ticket("\x1b@Table 4\n2x Soup\n\x1d"
                                "V\x00",
                                22);
        QTest::newRow("an empty job still opens and closes a connection") << QByteArray() << false;
        QTest::newRow("a ticket") << ticket << false;
        QTest::newRow("a 1 MiB job") << randomBytes(1024 * 1024) << false;
        QTest::newRow("a ticket, the state asked before and after") << ticket << true;
        QTest::newRow("a 1 MiB job, the state asked before and after")
            << randomBytes(1024 * 1024) << true;
    }

    void bytesArriveUnchanged()
    {
        QFETCH(QByteArray, job);
        QFETCH(bool, askStatus);
        test::FakePrinter printer;
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, Clock::system());
        const PrintOutcome outcome = test::await(service.send(job, plan(askStatus), clearedNow()));
        // The fake may file the job after the sender already has its outcome, so the list is
        // awaited before first() is called on it.
        test::spinUntil([&] { return printer.jobs().size() == 1; });
        QCOMPARE(printer.connections(), 1);
        // The fake takes requests only at the head and the tail of the stream:
        // any elsewhere would stay in the job.
        QCOMPARE(printer.jobs().first().size(), job.size());
        QVERIFY(printer.jobs().first() == job);
        QCOMPARE(printer.statusQueries(), askStatus ? 1 : 0);
        // A default PrinterStatus is that of a ready printer. Where nothing was asked the outcome
        // must hold no state at all, so that "unknown" cannot be mistaken for "ready".
        const auto ready = askStatus ? std::optional(PrinterStatus{}) : std::nullopt;
        QVERIFY(outcome.before == ready);
        QVERIFY(outcome.after == ready);
    }

    // The sender has to keep reading while it writes. If replies were left unread, the buffers of
    // both directions could fill up and each side would wait for the other; 4 MiB gives that time
    // to happen.
    void aChattyPrinterWithoutStatusStillGetsEveryByte()
    {
        test::FakePrinter printer;
        printer.setTalkBack(QByteArray(4096, 'S'));
        const QByteArray job = randomBytes(4 * 1024 * 1024);
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, Clock::system());
        test::await(service.send(job, plan(false), clearedNow()));
        test::spinUntil([&] { return printer.jobs().size() == 1; });
        QVERIFY(printer.jobs().first() == job);
    }

    // A printer that reads slowly and talks fast: what it says is read and
    // dropped as it comes, so the bridge's memory stays flat, and the ticket
    // still counts as printed only once every byte was taken and it closed.
    void aSlowReaderThatTalksFastCannotExhaustTheBridge()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        qint64 received = 0;
        qint64 talked = 0;
        // Taken before the job is made, so the 2 MiB job and the copies of it count towards the
        // growth measured below.
        const std::optional<qint64> heapBefore = heapInUse();
        qint64 heapPeak = heapBefore.value_or(0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            // Caps what Qt buffers for this socket. The unread rest then backs up through the
            // system's buffers to the sender, as with a printer that really is slow.
            socket->setReadBufferSize(4096);
            // A child of the socket, so the timer cannot fire once the socket it reads from is
            // gone.
            auto *tick = new QTimer(socket);
            QObject::connect(tick, &QTimer::timeout, socket, [&, socket] {
                // 4 KiB at most for each 1 ms tick: the 2 MiB job needs 512 ticks, so reading it
                // takes about half a second or more.
                received += socket->read(4096).size();
                heapPeak = std::max(heapPeak, heapInUse().value_or(0));
                // Holds this side's own backlog below 1 MiB + 256 KiB. It lives in the same heap
                // as the service, so without the cap the peak would measure the fake printer's
                // unsent bytes.
                if (socket->bytesToWrite() < 1024 * 1024)
                    talked += socket->write(QByteArray(256 * 1024, 'T'));
            });
            // The sender has closed its writing side. What is still buffered is counted before the
            // close, which would discard it, and the close then lets the sender finish.
            QObject::connect(socket, &QTcpSocket::readChannelFinished, socket, [&, socket] {
                received += socket->readAll().size();
                socket->close();
            });
            tick->start(1);
        });
        const QByteArray job = randomBytes(2 * 1024 * 1024);
        LanPrinterService service(QStringLiteral("127.0.0.1"), server.serverPort(), std::nullopt,
                                  Clock::system());
        // Runs in real time, hence the generous limit; get() also rethrows nothing only if the
        // send succeeded.
        test::Pending<PrintOutcome>(service.send(job, plan(false), clearedNow())).get(60s);
        QCOMPARE(received, job.size());
        // Makes the heap check below mean something: more than 16 MiB was said, so a service that
        // kept it would go well past the 8 MiB allowed.
        QVERIFY2(talked > 16 * 1024 * 1024, qPrintable(QString::number(talked)));
        // The job's copies and this printer's own buffers, and no more.
        if (heapBefore)
            QVERIFY2(heapPeak - *heapBefore < 8 * 1024 * 1024,
                     qPrintable(QString::number(heapPeak - *heapBefore)));
    }

    // A reset where the job's bytes arrive: never printed, whether the
    // printer also answered its state or not.
    void aResetDuringTheTicketIsNeverPrinted_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<bool>("askStatus");
        for (const qsizetype size : {qsizetype(47), qsizetype(58 * 1000), qsizetype(488 * 1000)})
            QTest::addRow("%lld bytes, state answered", qlonglong(size)) << size << true;
        // Without a question behind it, a small ticket is read whole before
        // the printer could reset: only a larger one is cut.
        for (const qsizetype size : {qsizetype(58 * 1000), qsizetype(488 * 1000)})
            QTest::addRow("%lld bytes, no state", qlonglong(size)) << size << false;
    }

    void aResetDuringTheTicketIsNeverPrinted()
    {
        QFETCH(qsizetype, size);
        QFETCH(bool, askStatus);
        if (!askStatus && runningUnderWine())
            QSKIP("wine reports a reset that follows the last byte as an orderly close");
        test::FakePrinter printer;
        // It reads the first KiB of the ticket at most, then resets.
        const qsizetype request = askStatus ? escpos::statusRequest().size() : 0;
        // The request counts towards the limit, so it is added. For a 47-byte ticket min(47, 1024)
        // puts the reset right behind the last byte; for 58000 bytes it falls after the first
        // 1024, inside the ticket.
        printer.setResetAfter(request + std::min<qsizetype>(size, 1024));
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, clock);
        test::Pending<PrintOutcome> sending(
            service.send(randomBytes(size), plan(askStatus), clearedNow()));
        // The clock is not advanced, so the failure has to come from the reset itself and not from
        // a deadline.
        test::spinUntil([&] { return sending.done(); });
        const auto e = sending.failure<PrinterWriteError>();
        QVERIFY(!QString::fromUtf8(e.what()).isEmpty());
    }

    // A printer that confirmed before is printed to only once it sends back
    // the job's own process ID, within a bound that grows with the ticket.
    void aConfirmingPrinterPrintsOnlyOnItsOwnId_data()
    {
        QTest::addColumn<test::FakePrinter::Confirm>("mode");
        QTest::addColumn<QByteArray>("answeredWith");
        QTest::addColumn<std::chrono::milliseconds>("releasedAfter");
        QTest::addColumn<bool>("printed");
        // 6 is the length of "ticket", the job sent by the test that uses these rows; a different
        // job needs a different figure here.
        const auto bound = confirmWait + LanPrinterService::readingTime(6);
        using Confirm = test::FakePrinter::Confirm;
        QTest::newRow("confirmed at once") << Confirm::atOnce << QByteArray() << 0ms << true;
        // One millisecond short of the bound, the last moment at which the first wait still covers
        // the confirmation.
        QTest::newRow("confirmed late, within the first wait")
            << Confirm::held << QByteArray() << bound - 1ms << true;
        QTest::newRow("confirmed later, while it says it can print")
            << Confirm::held << QByteArray() << bound + 20s << true;
        QTest::newRow("never confirmed") << Confirm::never << QByteArray() << bound << false;
        // As long as the ID really sent, so the content alone is what makes it wrong.
        QTest::newRow("confirmed with another job's ID")
            << Confirm::atOnce << QByteArray("zzzz") << bound << false;
    }

    // Sends one ticket that must be confirmed, lets `releasedAfter` pass on the fake clock, then
    // releases any confirmation held back. Rows that print must succeed with no further time
    // passing; for the others the clock runs on until the service gives up.
    void aConfirmingPrinterPrintsOnlyOnItsOwnId()
    {
        QFETCH(test::FakePrinter::Confirm, mode);
        QFETCH(QByteArray, answeredWith);
        QFETCH(std::chrono::milliseconds, releasedAfter);
        QFETCH(bool, printed);
        test::FakePrinter printer;
        printer.setConfirms(mode);
        printer.setConfirmWith(answeredWith);
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, clock);
        SendPlan confirming = plan(true);
        // With both a state and a confirmation expected, a missing one is a failure and not the
        // sign of a simpler printer.
        confirming.statusExpected = true;
        confirming.confirmId = "ab!~";
        confirming.confirmExpected = true;
        test::Pending<PrintOutcome> sending(service.send("ticket", confirming, clearedNow()));
        // A printer that confirms at once may have ended the send already, so either sign is
        // enough to go on.
        test::spinUntil([&] { return sending.done() || printer.confirmRequests() == 1; });
        // Lets the service take in what the printer has answered and begin its wait before the
        // clock moves.
        for (int i = 0; i < 50; ++i)
            QCoreApplication::processEvents();
        // Time moves a second at a time, so the questions asked while it waits are answered.
        for (auto passed = 0ms; passed < releasedAfter; passed += 1s) {
            // The last step is cut so that the steps add up to exactly releasedAfter: 2500 ms
            // would go as 1000, 1000 and 500. Overshooting would carry the row that ends 1 ms
            // before the bound past it.
            clock.advance(std::min(1000ms, releasedAfter - passed));
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents();
        }
        printer.releaseConfirmations();
        if (!printed)
            test::spinUntil([&] {
                // Time moves inside the condition, one second for each check, so this shows that
                // the service gives up but not at which second.
                clock.advance(1s);
                return sending.done();
            });
        test::spinUntil([&] { return sending.done(); });
        if (printed) {
            QVERIFY(sending.get().confirmed);
        } else {
            QCOMPARE(QString::fromUtf8(sending.failure<PrinterWriteError>().what()),
                     "The printer did not confirm it printed the ticket");
        }
        // Holds for the failing rows as well: an unconfirmed ticket did reach the printer, and the
        // error says that printing was not confirmed, not that nothing was sent.
        test::spinUntil([&] { return printer.jobs().size() == 1; });
        QCOMPARE(printer.jobs().first(), QByteArray("ticket")); // the request is no part of it
    }

    // Where no confirmation is expected yet, one that comes is noted, so the
    // printer is expected to confirm from then on.
    void aConfirmationIsNotedWhereNotYetExpected()
    {
        // The same steps with a printer that confirms and one that does not: first a send, whose
        // outcome must tell them apart, then a status query, which must do so on its own.
        for (const bool confirms : {true, false}) {
            test::FakePrinter printer;
            if (confirms)
                printer.setConfirms(test::FakePrinter::Confirm::atOnce);
            LanPrinterService service(printer.host(), printer.port(), std::nullopt, clock);
            // confirmExpected is left as it is, so an ID goes along with the job but its absence
            // from the answers is no failure.
            SendPlan asking = plan(true);
            asking.confirmId = "ab!~";
            // The clock stands still during this send, so a confirmation that does not come must
            // not hold it up.
            const PrintOutcome outcome =
                test::Pending<PrintOutcome>(service.send("ticket", asking, clearedNow())).get(5s);
            QCOMPARE(outcome.confirmed, confirms);
            test::Pending<StatusAnswer> question(service.queryStatus());
            if (!confirms) {
                // The first connection was the send's, the second is the query's. The clock may
                // move only after the query has its state and is waiting for a confirmation.
                test::spinUntil([&] { return printer.connections() == 2; });
                for (int i = 0; i < 50; ++i)
                    QCoreApplication::processEvents();
                clock.advance(confirmGrace);
            }
            const StatusAnswer answer = question.get(5s);
            // Not confirming is no fault: the kind stays `status` in both rounds, and `confirms`
            // alone differs.
            QCOMPARE(answer.kind, StatusAnswer::Kind::status);
            QCOMPARE(answer.confirms, confirms);
        }
    }

    // Garbage where the state should be is no answer: no job byte follows,
    // and the connection ends at once, however much the printer sends.
    void garbageForAStateSendsNoJobByte_data()
    {
        QTest::addColumn<qint64>("garbage");
        QTest::newRow("a few bytes") << qint64(64);
        QTest::newRow("10 MiB at once") << qint64(10 * 1024 * 1024);
        QTest::newRow("an endless stream") << qint64(-1);
    }

    // With the clock stopped, neither call can end by its deadline; both have to end on what they
    // read. send() reports garbage as an exception and queryStatus() as a kind of answer, so both
    // ways are checked.
    void garbageForAStateSendsNoJobByte()
    {
        QFETCH(qint64, garbage);
        test::FakePrinter printer;
        printer.setStatusGarbage(garbage);
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, clock);
        QVERIFY(test::Pending<PrintOutcome>(service.send("ticket", plan(true), clearedNow()))
                    .failure<PrinterNoAnswer>(5s)
                    .garbled());
        QCOMPARE(test::Pending<StatusAnswer>(service.queryStatus()).get(5s).kind,
                 StatusAnswer::Kind::garbled);
        // One question from the send and one from the query. Waiting for both means the empty job
        // list is checked after both connections were used.
        test::spinUntil([&] { return printer.statusQueries() == 2; });
        QCOMPARE(printer.jobs(), QList<QByteArray>());
    }

    // A printer that closes at once, before a byte of ours arrived, throws
    // the ticket away: its close is no word that it has it.
    void aPrinterThatClosesBeforeReadingLosesTheTicket()
    {
        if (runningUnderWine())
            QSKIP("wine reports a reset that follows a close as an orderly end");
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
            server.nextPendingConnection()->close(); // busy elsewhere, say
        });
        LanPrinterService service(QStringLiteral("127.0.0.1"), server.serverPort(), std::nullopt,
                                  clock);
        test::Pending<PrintOutcome> sending(service.send("ticket", plan(false), clearedNow()));
        // Moves the clock 10 ms for each check, so a wait inside the service can run out while the
        // socket events are still handled in between.
        test::spinUntil([&] {
            clock.advance(10ms);
            return sending.done();
        });
        // The value is not needed; the call checks that the send failed, and with this type.
        sending.failure<PrinterWriteError>();
    }

    // One that takes every byte and is slow to close has them all: its
    // acknowledgement of each shows it, where the system tells.
    void aPrinterSlowToCloseStillHasTheTicket()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QByteArray received;
        // This server reads everything and never closes its end, so the service has to stop
        // waiting by itself.
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [&, socket] { received += socket->readAll(); });
        });
        LanPrinterService service(QStringLiteral("127.0.0.1"), server.serverPort(), std::nullopt,
                                  clock);
        test::Pending<PrintOutcome> sending(service.send("ticket", plan(false), clearedNow()));
        // The bytes must have arrived before time moves, or the wait for the close could not be
        // told from a wait for the data. The 6 below is the length of "ticket".
        test::spinUntil([&] { return received == "ticket"; });
        clock.advance(closeWait + LanPrinterService::readingTime(6));
        // Succeeds although the close never came: with all bytes taken, a missing close does not
        // turn into an error.
        sending.get(5s);
    }

    // An answer that straddles the deadline: its late bytes come first
    // behind the ticket and are no part of the answer asked for there.
    void theTailOfALateAnswerIsNotTakenForTheNext()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QByteArray received;
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                // Read before the append, so it holds for the first arrival alone. That one gets
                // two of an answer's four bytes. The question behind the ticket then gets six: the
                // two missing ones and a whole second answer. A reader that took the first four of
                // those six would find the 0x16 in third place instead of first.
                const bool first = received.isEmpty();
                received += socket->readAll();
                // Ready, with its drawer open: bit 2 of the first byte set.
                if (first)
                    socket->write(QByteArray("\x16\x12", 2)); // half of it, for now
                else if (received.endsWith(escpos::statusRequest()))
                    socket->write(QByteArray("\x12\x12\x16\x12\x12\x12", 6));
            });
            QObject::connect(socket, &QTcpSocket::readChannelFinished, socket,
                             [socket] { socket->close(); });
        });
        LanPrinterService service(QStringLiteral("127.0.0.1"), server.serverPort(), std::nullopt,
                                  clock);
        test::Pending<PrintOutcome> sending(service.send("ticket", plan(true), clearedNow()));
        test::spinUntil([&] { return !received.isEmpty(); });
        // The half answer has to reach the service before the deadline does, otherwise this would
        // be the plain case of a silent printer.
        for (int i = 0; i < 50; ++i)
            QCoreApplication::processEvents();
        // Silence is allowed in this plan, so the ticket goes out once the deadline has passed,
        // with half an answer still owed.
        clock.advance(statusDeadline);
        const PrintOutcome outcome = sending.get(5s);
        QVERIFY(outcome.after == PrinterStatus{}); // not "cover open"
    }

    // A name is judged by what it resolves to, and the address judged is the
    // one dialled. "localhost" is looked up on this computer alone.
    void aNameIsDialledOnlyAtAnAddressTheRuleTakes_data()
    {
        QTest::addColumn<bool>("loopbackAllowed");
        QTest::newRow("the rule takes loopback") << true;
        QTest::newRow("the rule refuses it") << false;
    }

    void aNameIsDialledOnlyAtAnAddressTheRuleTakes()
    {
        QFETCH(bool, loopbackAllowed);
        test::FakePrinter printer;
        // The printer listens on IPv4 only, so only that address is taken.
        const DialRule rule = [loopbackAllowed](const QString &address) {
            const QHostAddress parsed(address);
            return parsed.isLoopback()
                       ? loopbackAllowed && parsed.protocol() == QAbstractSocket::IPv4Protocol
                       : true;
        };
        LanPrinterService service(QStringLiteral("localhost"), printer.port(), std::nullopt,
                                  Clock::system(), rule);
        test::Pending<PrintOutcome> sending(service.send("ticket", plan(false), clearedNow()));
        test::spinUntil([&] { return sending.done(); });
        if (loopbackAllowed) {
            sending.get();
            QCOMPARE(printer.connections(), 1);
        } else {
            QVERIFY(sending.failure<PrinterUnreachable>().toString().contains(
                "has no address that may be dialled"));
            // The rule is applied before dialling, so a refused address sees no connection at all.
            QCOMPARE(printer.connections(), 0);
        }
    }

    // The counterpart of aPrinterWithoutStatusPrintsOnceTheDeadlinePassed: statusExpected is what
    // turns the same silence from "print anyway" into PrinterNoAnswer.
    void anAnswerExpectedAndMissingSendsNoJobByte()
    {
        test::FakePrinter printer;
        printer.setAnswersStatus(false);
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, clock);
        SendPlan expected = plan(true);
        expected.statusExpected = true;
        test::Pending<PrintOutcome> sending(service.send("ticket", expected, clearedNow()));
        test::spinUntil([&] { return printer.connections() == 1; });
        clock.advance(statusDeadline);
        const auto e = sending.failure<PrinterNoAnswer>();
        // Tells silence from an unreadable answer, which has the same exception type.
        QVERIFY(!e.garbled());
        test::spinUntil([&] { return printer.statusQueries() == 1; });
        QCOMPARE(printer.jobs(), QList<QByteArray>());
    }

    void aPrinterThatCannotPrintGetsNoJobByte_data()
    {
        QTest::addColumn<PrinterStatus>("status");
        QTest::addColumn<QString>("cause");
        QTest::newRow("out of paper")
            << PrinterStatus{.offline = true, .paperOut = true} << "out of paper, offline";
        QTest::newRow("the cover open")
            << PrinterStatus{.offline = true, .coverOpen = true} << "cover open, offline";
        QTest::newRow("offline") << PrinterStatus{.offline = true} << "offline";
        QTest::newRow("an error") << PrinterStatus{.error = true} << "error";
    }

    // The state asked ahead of the job decides: any of these flags ends the send before the
    // ticket. The exception carries the host and the state, and its text lists the flags that are
    // set, with "offline" last.
    void aPrinterThatCannotPrintGetsNoJobByte()
    {
        QFETCH(PrinterStatus, status);
        QFETCH(QString, cause);
        test::FakePrinter printer;
        printer.setStatus(status);
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, clock);
        const auto e = test::Pending<PrintOutcome>(service.send("ticket", plan(true), clearedNow()))
                           .failure<PrinterNotReady>();
        QCOMPARE(e.host(), printer.host());
        QVERIFY(e.status() == status);
        QCOMPARE(
            QString::fromUtf8(e.what()),
            QStringLiteral("The printer at %1 cannot print now (%2)").arg(printer.host(), cause));
        // The exception may arrive before the fake has counted the question, so the count is
        // awaited and not compared at once.
        test::spinUntil([&] { return printer.statusQueries() == 1; });
        // A refusal is final for this send: there is no second attempt.
        QCOMPARE(printer.connections(), 1);
        QCOMPARE(printer.jobs(), QList<QByteArray>()); // not one byte of the ticket
    }

    // The printer is reached and asked its state while the bridge makes sure
    // of its records; the job itself waits.
    void noJobByteGoesOutBeforeItsClearance_data()
    {
        QTest::addColumn<bool>("askStatus");
        QTest::newRow("not asked") << false;
        QTest::newRow("asked its state") << true;
    }

    void noJobByteGoesOutBeforeItsClearance()
    {
        QFETCH(bool, askStatus);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        test::StatusResponder printer;
        bool connected = false;
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            connected = true;
            // The responder is handed the raw bytes and returns what to write back, while keeping
            // the job's bytes apart from the requests; asked(), jobStarted() and job() below read
            // from that.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                socket->write(printer.take(socket->readAll(), PrinterStatus{}));
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket] {
                socket->disconnectFromHost();
                socket->deleteLater();
            });
        });
        Latch gate;
        bool started = false;
        LanPrinterService service(server.serverAddress().toString(), server.serverPort(),
                                  std::nullopt, clock);
        const QByteArray job("\x1b@Table 9\n");
        test::Pending<PrintOutcome> sending(
            service.send(job, plan(askStatus), opensWith(gate, started)));
        // Where no state is asked, the second half holds from the start and the connection alone
        // is awaited.
        test::spinUntil([&] { return connected && printer.asked() == askStatus; });
        for (int turn = 0; turn < 20; ++turn) // room for a byte that should not come
            QCoreApplication::processEvents();
        // The clearance was started while its gate was still shut, so it runs alongside the
        // connecting and asking. The checks after it show that the job and the outcome both wait
        // for it.
        QVERIFY(started);
        QCOMPARE(printer.asked(), askStatus);
        QVERIFY(!printer.jobStarted());
        QVERIFY(!sending.done());
        gate.open();
        const PrintOutcome outcome = sending.get(5s);
        QCOMPARE(printer.job(), job);
        QCOMPARE(outcome.before.has_value(), askStatus);
    }

    // Unlike the states that stop a job, paperLow does not; it is passed on in both `before` and
    // `after`, so the caller can warn about it.
    void paperNearItsEndStillPrints()
    {
        test::FakePrinter printer;
        printer.setStatus({.paperLow = true});
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, clock);
        const PrintOutcome outcome =
            test::Pending<PrintOutcome>(service.send("ticket", plan(true), clearedNow())).get(5s);
        QVERIFY(outcome.before == PrinterStatus{.paperLow = true});
        QVERIFY(outcome.after == PrinterStatus{.paperLow = true});
        test::spinUntil([&] { return printer.jobs().size() == 1; });
        QCOMPARE(printer.jobs().first(), QByteArray("ticket"));
    }

    // Steps to 1 ms before the deadline and then onto it, which pins the wait from both sides. The
    // event turns before that let the question go out and its wait begin.
    void aPrinterWithoutStatusPrintsOnceTheDeadlinePassed()
    {
        test::FakePrinter printer;
        printer.setAnswersStatus(false);
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, clock);
        test::Pending<PrintOutcome> pending(service.send("ticket", plan(true), clearedNow()));
        test::spinUntil([&] { return printer.connections() == 1; });
        for (int i = 0; i < 50; ++i)
            QCoreApplication::processEvents();
        clock.advance(statusDeadline - 1ms);
        QVERIFY(!pending.done());
        clock.advance(1ms);
        const PrintOutcome outcome = pending.get(5s);
        QVERIFY(!outcome.before);
        QVERIFY(!outcome.after); // not asked again: no second wait
        test::spinUntil([&] { return printer.jobs().size() == 1; });
        QCOMPARE(printer.jobs().first(), QByteArray("ticket"));
    }

    // Paper that ran out during the ticket: it did not come out whole, and
    // the state read behind it says why.
    void paperRunningOutDuringTheTicketFailsIt()
    {
        // The limit of 100 lies behind the head request, so the first state is still "ready", and
        // well within the 1000 bytes, so the paper ends during the ticket.
        test::FakePrinter printer;
        printer.setPaperEndAfter(100); // the head request is 12 bytes
        const QByteArray job(1000, 'x');
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, clock);
        const auto e = test::Pending<PrintOutcome>(service.send(job, plan(true), clearedNow()))
                           .failure<PrinterWriteError>(5s);
        // The inner parentheses are needed: the preprocessor does not treat braces as grouping,
        // and the comma between the fields would otherwise split the macro's argument.
        QVERIFY(e.status() == (PrinterStatus{.offline = true, .paperOut = true}));
        QCOMPARE(QString::fromUtf8(e.what()),
                 "The printer stopped before the ticket was out (out of paper, offline)");
        test::spinUntil([&] { return printer.jobs().size() == 1; });
        QCOMPARE(printer.jobs().first(), job); // in its buffer, printed once the paper is in
    }

    void aStatusQueryReadsTheState_data()
    {
        QTest::addColumn<bool>("answers");
        QTest::addColumn<PrinterStatus>("status");
        QTest::newRow("ready") << true << PrinterStatus{};
        QTest::newRow("out of paper") << true << PrinterStatus{.offline = true, .paperOut = true};
        QTest::newRow("silent") << false << PrinterStatus{};
    }

    // queryStatus() returns a silent printer as a kind of answer and does not throw. Even a
    // printer that answers leaves the query pending at first, since a confirmation might still
    // follow.
    void aStatusQueryReadsTheState()
    {
        QFETCH(bool, answers);
        QFETCH(PrinterStatus, status);
        test::FakePrinter printer;
        printer.setStatus(status);
        printer.setAnswersStatus(answers);
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, clock);
        test::Pending<StatusAnswer> pending(service.queryStatus());
        test::spinUntil([&] { return printer.connections() == 1; });
        for (int i = 0; i < 50; ++i)
            QCoreApplication::processEvents();
        QVERIFY(!pending.done());
        // A silent one is waited for; one that answers but does not confirm,
        // only a moment longer.
        clock.advance(answers ? confirmGrace : statusDeadline);
        const StatusAnswer read = pending.get(5s);
        QCOMPARE(read.kind, answers ? StatusAnswer::Kind::status : StatusAnswer::Kind::silent);
        // A silent answer holds a default status, which equals that of a ready printer, so `kind`
        // has to be looked at before `status`.
        QVERIFY(read.status == (answers ? status : PrinterStatus{}));
        test::spinUntil([&] { return printer.statusQueries() == 1; });
        QCOMPARE(printer.jobs(), QList<QByteArray>()); // nothing to print
    }

    // Failing to connect is an exception here too, unlike silence on an open connection, which is
    // an answer.
    void aStatusQueryOfAnAbsentPrinterIsUnreachable()
    {
        LanPrinterService service(QStringLiteral("127.0.0.1"), test::closedPort(), std::nullopt,
                                  clock);
        const auto e =
            test::Pending<StatusAnswer>(service.queryStatus()).failure<PrinterUnreachable>();
        QCOMPARE(e.host(), QStringLiteral("127.0.0.1"));
    }

    void aPrinterThatClosesAtOnceCostsNoWait()
    {
        // The printer closes its end as soon as ours is closed; the graceful
        // close must then finish without its 1 s wait on the (stopped) clock.
        test::FakePrinter printer;
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, clock);
        // The clock is shared by the whole class, so timers are compared with the number there was
        // before.
        const int timersBefore = clock.pendingTimers();
        test::Pending<PrintOutcome>(service.send("ticket", plan(false), clearedNow())).get(5s);
        // Timers started for the send must be gone when it returns; one left behind would fire
        // when a later test advances the clock.
        QCOMPARE(clock.pendingTimers(), timersBefore);
        test::spinUntil([&] { return printer.jobs().size() == 1; });
        QCOMPARE(printer.jobs().first(), QByteArray("ticket"));
    }

    void theLocalEndIsBoundWhenAsked()
    {
        test::FakePrinter printer(QHostAddress(QStringLiteral("127.0.0.10")));
        LanPrinterService service(printer.host(), printer.port(),
                                  QHostAddress(QStringLiteral("127.0.0.20")), Clock::system());
        test::await(service.send("x", plan(false), clearedNow()));
        QCOMPARE(printer.peers(),
                 QList<QHostAddress>({QHostAddress(QStringLiteral("127.0.0.20"))}));
    }

    void connectFailuresAreUnreachable_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<quint16>("port");
        QTest::addColumn<QString>("bind");
        QTest::newRow("nothing listens") << "127.0.0.1" << test::closedPort() << "";
        QTest::newRow("a local address this machine does not have")
            << "127.0.0.1" << test::closedPort() << "10.255.255.254";
    }

    // Failing to bind the local end is reported like a refused connection: the same exception
    // type, naming the printer's host and not the local address.
    void connectFailuresAreUnreachable()
    {
        QFETCH(QString, host);
        QFETCH(quint16, port);
        QFETCH(QString, bind);
        LanPrinterService service(
            host, port, bind.isEmpty() ? std::nullopt : std::optional(QHostAddress(bind)), clock);
        const auto e = test::Pending<PrintOutcome>(service.send("x", plan(false), clearedNow()))
                           .failure<PrinterUnreachable>();
        QCOMPARE(e.host(), host);
        // The reason in the brackets depends on what went wrong, so only the text around it is
        // fixed.
        QVERIFY2(e.toString().startsWith("Could not reach the printer at " + host + " ("),
                 e.what());
        QVERIFY(e.toString().endsWith(")"));
    }

    void aSilentAddressIsUnreachableAfterFiveSeconds()
    {
        test::BlackHole hole;
        LanPrinterService service(hole.host(), hole.port(), std::nullopt, clock);
        test::Pending<PrintOutcome> pending(service.send("x", plan(false), clearedNow()));
        // 4900 ms and 100 ms make up the five seconds; the first step shows that the service does
        // not give up early.
        clock.advance(4900ms);
        QVERIFY(!pending.done());
        clock.advance(100ms);
        test::spinUntil([&] { return pending.done(); });
        QCOMPARE(pending.failure<PrinterUnreachable>().toString(),
                 QStringLiteral("Could not reach the printer at %1 (Connection timed out)")
                     .arg(hole.host()));
    }

    void aPrinterThatStopsReadingFailsAfterTheWriteLimit_data()
    {
        QTest::addColumn<bool>("askStatus");
        QTest::newRow("not asked") << false;
        QTest::newRow("a full buffer still answers: ready") << true;
    }

    // A stalled printer may still report itself ready, so a good state is no proof that the data
    // is moving. The limit has to hold whether the state was asked or not.
    void aPrinterThatStopsReadingFailsAfterTheWriteLimit()
    {
        QFETCH(bool, askStatus);
        test::FakePrinter printer;
        printer.setStalled(true);
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, clock);
        test::Pending<PrintOutcome> pending(
            service.send(QByteArray(64 * 1024 * 1024, 'x'), plan(askStatus), clearedNow()));
        test::spinUntil([&] { return printer.connections() == 1; });
        // Gives the writing time to fill the socket buffers and come to a standstill; 64 MiB is
        // far more than they take. The limit is then tested 1 ms before and at its end.
        for (int i = 0; i < 50; ++i)
            QCoreApplication::processEvents();
        clock.advance(stallTimeout - 1ms);
        QVERIFY(!pending.done());
        clock.advance(1ms);
        test::spinUntil([&] { return pending.done(); });
        QCOMPARE(QString::fromUtf8(pending.failure<PrinterWriteError>().what()),
                 "The printer took no data for 30 seconds");
    }

    // Once connected, a reset counts as a failed write and not as an unreachable printer, because
    // part of the ticket may already be out.
    void aResetDuringTheWriteIsTheWriteError()
    {
        test::FakePrinter printer;
        printer.setResetAfter(64 * 1024);
        LanPrinterService service(printer.host(), printer.port(), std::nullopt, Clock::system());
        // Far more than loopback's socket buffers hold, so the reset lands mid-write.
        test::Pending<PrintOutcome> pending(
            service.send(QByteArray(64 * 1024 * 1024, 'x'), plan(false), clearedNow()));
        const auto e = pending.failure<PrinterWriteError>();
        QVERIFY(!QString::fromUtf8(e.what()).isEmpty());
    }

    void aResetAfterTheLastWriteLosesBytesAndFails()
    {
        if (runningUnderWine())
            QSKIP("wine reports a reset that follows the last byte as an orderly close");
        // The whole ticket fits in the socket buffers, so every write
        // succeeds; the printer then resets with bytes it never read.
        QTcpServer printer;
        QVERIFY(printer.listen(QHostAddress::LocalHost));
        QObject::connect(&printer, &QTcpServer::newConnection, &printer, [&printer] {
            QTcpSocket *socket = printer.nextPendingConnection();
            socket->setReadBufferSize(1); // a jam: it takes one byte
            // By now the sender has handed over all 16 KiB. Dropping a connection with unread data
            // makes the system send a reset instead of an orderly end, and that is the sole sign
            // that bytes were lost.
            QTimer::singleShot(100, socket, [socket] { socket->abort(); });
        });
        LanPrinterService service(QStringLiteral("127.0.0.1"), printer.serverPort(), std::nullopt,
                                  Clock::system());
        test::Pending<PrintOutcome> pending(
            service.send(QByteArray(16 * 1024, 'x'), plan(false), clearedNow()));
        const auto e = pending.failure<PrinterWriteError>();
        QCOMPARE(QString::fromUtf8(e.what()),
                 "The printer reset the connection before taking every byte");
    }
};

// Provides a QCoreApplication, which the sockets, timers and processEvents() need, without
// requiring a display. The moc output is included below because the Q_OBJECT class is defined in a
// .cpp file.
QTEST_GUILESS_MAIN(TestPrinterService)
#include "tst_printer_service.moc"
