// Push-to-print latency and backlog throughput of the whole bridge on
// loopback: the engine with its real API client, push client, probe and
// printer transport against the loopback server, push server and printers.
//
// (a) jobs pushed one at a time: push sent -> last byte at the printer, and
//     -> acknowledgement at the server (median, p99, max); for the printer
//     that confirms what it printed, also -> its confirmation;
// (b) the floor: one loopback HTTP exchange plus one TCP connect-write-close,
//     taken after each job of (a), so the drift of a shared machine falls on
//     both, and again back to back just before (c), as (c) runs; and the
//     status request's cost per job:
//     the same send with the printer asked its state before and after the
//     bytes, and without;
// (c) a backlog of 500 jobs over 5 printers, drained: jobs per second, and
//     the processor time all threads spend on a job, beside what a floor
//     exchange and a TCP job take alone (two cores give a job at most twice
//     the floor's time);
// with the job journal on, as the product runs, and its cost per job alone
// against the disk's floor: one small append plus a data sync in the same
// folder;
// (d) jobs pushed one at a time, in turn to a network printer and to a
//     printer without address assigned to this computer's print queue (a
//     raw queue of a CUPS scheduler of the bench's own, whose device is a
//     loopback printer): push sent -> last byte for each, and the queue's
//     added latency (skipped where there is no CUPS scheduler).
//
// The servers and the printers run on a thread of their own, as they run on
// other machines: the bridge's thread carries the bridge alone, and the
// floor is measured across the same two threads.
#include "fake_printer.h"
#include "loopback_backend.h"
#include "memory_store.h"
#include "pending.h"
#include "private_cups.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/event_loop.h"
#include "platform/file_replace.h"
#include "platform/qt_http_client.h"
#include "models/print_job.h"
#include "engine/bridge_runtime.h"
#include "engine/job_journal.h"
#include "engine/job_ledger.h"
#include "printing/printer_service.h"
#include "pairing/settings_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>

#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

using namespace bridge;
using namespace std::chrono_literals;

namespace {

constexpr int printerCount = 5;
constexpr int latencyJobs = 300;
// In turn to a network printer and through a print queue.
constexpr int queueJobs = 40;
constexpr int backlogJobs = 500;
constexpr int floorRuns = 300;

QElapsedTimer clockNs;

// Whether each receipt and acknowledgement wakes the bridge's thread: so
// for jobs one at a time, which it waits for, and not while it drains, where
// the wake-ups would be the bench's own load on the thread it measures.
std::atomic<bool> wakeOnEach{true};

// Wakes the bridge's thread, which waits for events, to look again.
void wakeBridgeThread()
{
    if (wakeOnEach)
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
}

struct Receipt
{
    QByteArray bytes;
    qint64 lastByteNs = 0;
    qint64 confirmedNs = 0; // when a confirming printer sent the job's ID back
};

// A raw-port printer that notes when each connection's last byte arrived.
// It lives on the servers' thread; the bridge's thread reads its receipts.
class TimedPrinter : public QObject
{
public:
    // It answers the status requests, ready, as a printer with status does,
    // and, when `confirms`, each print confirmation request as it arrives.
    TimedPrinter(const QHostAddress &address, quint16 port, bool confirms = false)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this, confirms] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                auto receipt = std::make_shared<Receipt>();
                auto status = std::make_shared<test::StatusResponder>();
                auto confirmed = std::make_shared<qsizetype>(0);
                QObject::connect(
                    socket, &QTcpSocket::readyRead, this,
                    [socket, receipt, status, confirms, confirmed] {
                        const QByteArray bytes = socket->readAll();
                        const qsizetype asked = status->confirmIds().size();
                        const QByteArray replies = status->take(bytes, PrinterStatus{});
                        socket->write(replies);
                        // A chunk of requests alone is no byte of the job.
                        const qsizetype requests =
                            replies.size() * 3 + (status->confirmIds().size() - asked) *
                                                     escpos::confirmRequest("    ").size();
                        if (bytes.size() != requests)
                            receipt->lastByteNs = clockNs.nsecsElapsed();
                        while (confirms && *confirmed < status->confirmIds().size()) {
                            socket->write(
                                escpos::confirmReply(status->confirmIds().at((*confirmed)++)));
                            receipt->confirmedNs = clockNs.nsecsElapsed();
                        }
                    });
                QObject::connect(socket, &QTcpSocket::disconnected, this,
                                 [this, socket, receipt, status] {
                                     status->take(socket->readAll(), std::nullopt);
                                     receipt->bytes = status->job();
                                     if (status->jobStarted()) { // not the probe
                                         const std::lock_guard lock(m_mutex);
                                         m_receipts.push_back(*receipt);
                                     }
                                     socket->deleteLater();
                                     wakeBridgeThread();
                                 });
            }
        });
        if (!m_server.listen(address, port))
            qFatal("cannot listen on %s", qPrintable(address.toString()));
    }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }

    [[nodiscard]] size_t count() const
    {
        const std::lock_guard lock(m_mutex);
        return m_receipts.size();
    }
    [[nodiscard]] Receipt last() const
    {
        const std::lock_guard lock(m_mutex);
        return m_receipts.back();
    }
    [[nodiscard]] std::vector<Receipt> receipts() const
    {
        const std::lock_guard lock(m_mutex);
        return m_receipts;
    }

private:
    QTcpServer m_server;
    mutable std::mutex m_mutex;
    std::vector<Receipt> m_receipts;
};

// The thread the servers and printers run on; what the bridge's thread asks
// of them runs there, and it waits for the answer.
class ServerThread
{
public:
    ServerThread()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
    }
    ~ServerThread()
    {
        m_thread.quit();
        m_thread.wait();
    }
    template <typename F> auto run(F work)
    {
        if constexpr (std::is_void_v<decltype(work())>) {
            QMetaObject::invokeMethod(&m_context, work, Qt::BlockingQueuedConnection);
        } else {
            decltype(work()) result{};
            QMetaObject::invokeMethod(
                &m_context, [&] { result = work(); }, Qt::BlockingQueuedConnection);
            return result;
        }
    }

private:
    QThread m_thread;
    QObject m_context;
};

QByteArray ticket(int n)
{
    return "\x1b@" + QByteArray("job ") + QByteArray::number(n) + '\n' + QByteArray(200, '-') +
           "\n\x1dV" + QByteArray(1, '\0');
}

// The processor time the calling thread, or the whole process, has used.
double cpuSeconds(clockid_t which)
{
    timespec now{};
    clock_gettime(which, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}
double threadCpuSeconds()
{
    return cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}
double processCpuSeconds()
{
    return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(p * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void report(const char *what, const std::vector<double> &ms)
{
    const auto worst = std::max_element(ms.begin(), ms.end());
    std::printf("%-34s median %7.3f ms   p99 %7.3f ms   max %7.3f ms (run %d)\n", what,
                percentile(ms, 0.5), percentile(ms, 0.99), *worst, int(worst - ms.begin()));
}

int run()
{
    setDebugLogSink([](const QString &) {});
    clockNs.start();
    const QString token = QStringLiteral("bench-token");
    ServerThread servers;
    std::unique_ptr<test::LoopbackBackend> backend;
    std::vector<std::unique_ptr<TimedPrinter>> printers;
    std::unique_ptr<TimedPrinter> floorPrinter;  // the floor's, so its receipts count for no job
    std::unique_ptr<TimedPrinter> queuedPrinter; // behind the print queue
    constexpr qint64 queuedId = 99;
    std::mutex ackedMutex;
    std::map<qint64, qint64> ackedAtNs;
    const auto ackedAt = [&](qint64 id) -> std::optional<qint64> {
        const std::lock_guard lock(ackedMutex);
        const auto found = ackedAtNs.find(id);
        return found == ackedAtNs.end() ? std::nullopt : std::optional(found->second);
    };
    quint16 port = 0;
    servers.run([&] {
        backend = std::make_unique<test::LoopbackBackend>(token);
        backend->http.setFallback([&](const test::HttpTestServer::Request &request) {
            const qsizetype before = backend->bridge.acks.size();
            auto reply = backend->handle(request);
            if (backend->bridge.acks.size() > before) {
                const std::lock_guard lock(ackedMutex);
                ackedAtNs[backend->bridge.acks.last().id] = clockNs.nsecsElapsed();
                wakeBridgeThread();
            }
            return reply;
        });
        for (int i = 0; i < printerCount; ++i) {
            const QString ip = QStringLiteral("127.0.4.%1").arg(i + 1);
            // The first printer confirms what it printed; the others give their state.
            printers.push_back(std::make_unique<TimedPrinter>(QHostAddress(ip), port, i == 0));
            port = printers.back()->port();
            backend->bridge.printers.append(test::FakeBridgeServer::printer(i + 1, ip));
        }
        floorPrinter = std::make_unique<TimedPrinter>(QHostAddress("127.0.4.9"), port);
        queuedPrinter = std::make_unique<TimedPrinter>(QHostAddress("127.0.4.10"), port);
        backend->bridge.printers.append(test::FakeBridgeServer::printer(queuedId, QString()));
    });
    const auto stopServers = qScopeGuard([&] {
        servers.run([&] {
            printers.clear();
            floorPrinter.reset();
            queuedPrinter.reset();
            backend.reset();
        });
    });
    const QString serverUrl = servers.run([&] { return backend->serverUrl(); });
    const auto delivered = [&] {
        size_t n = 0;
        for (const auto &p : printers)
            n += p->count();
        return n;
    };

    // The print queue, where a scheduler can run here.
    test::PrivateCups cups;
    const bool withQueue =
        cups.running() &&
        cups.addRawQueue(QStringLiteral("Till"),
                         QStringLiteral("socket://127.0.4.10:%1").arg(queuedPrinter->port()));
    auto store = std::make_shared<test::MemoryStore>();
    store->values = {{"server_url", serverUrl}, {"bridge_token", token}};
    if (withQueue)
        store->values.insert("queue_assignments",
                             QJsonObject{{QString::number(queuedId), QStringLiteral("Till")}});
    SettingsStore::setBackend(store);
    // As the product runs: every step of every job written to its journal.
    QTemporaryDir journalDir;
    BridgeRuntime::Facilities facilities;
    facilities.printerPort = port;
    facilities.journalPath = journalDir.filePath(QStringLiteral("journal.log"));
    BridgeRuntime runtime(std::move(facilities));
    test::await(runtime.start());
    if (!runtime.isPushConnected()) {
        std::fprintf(stderr, "push did not connect\n");
        return 1;
    }

    // (b) The floor: one HTTP exchange and one connect-write-close, as measured here.
    QtHttpClient http(Clock::system());
    LanPrinterService direct(QStringLiteral("127.0.4.9"), port, std::nullopt, Clock::system());
    const auto floorOnce = [&] {
        HttpRequest request;
        request.url = QUrl(serverUrl + "/api/bridge/printers");
        request.credentials = {{"X-Bridge-Token", token.toUtf8()}};
        const qint64 start = clockNs.nsecsElapsed();
        test::await(http.send(std::move(request), 12s));
        test::await(direct.send(ticket(-1), SendPlan{}, clearedNow()));
        return double(clockNs.nsecsElapsed() - start) / 1e6;
    };

    // (a) One job at a time, announced by push; the floor is taken after each,
    // so the drift of a shared machine falls on both.
    std::vector<double> toPrinter, toAck, floors, toConfirmed, confirmedToAck;
    for (int n = 0; n < latencyJobs; ++n) {
        const int printer = n % printerCount;
        const size_t before = printers[printer]->count();
        qint64 sentNs = 0;
        const qint64 id = servers.run([&] {
            sentNs = clockNs.nsecsElapsed();
            return backend->queueAndAnnounce(
                printer + 1, QStringLiteral("127.0.4.%1").arg(printer + 1), ticket(n));
        });
        // The next job finds the bridge idle, as a lone job does: not busy
        // with the tail of this one, its acknowledgement and the pass after it.
        test::spinUntil([&] {
            return ackedAt(id) && printers[printer]->count() > before && !runtime.isDraining();
        });
        const Receipt receipt = printers[printer]->last();
        toPrinter.push_back(double(receipt.lastByteNs - sentNs) / 1e6);
        toAck.push_back(double(*ackedAt(id) - sentNs) / 1e6);
        if (receipt.confirmedNs > 0) {
            toConfirmed.push_back(double(receipt.confirmedNs - sentNs) / 1e6);
            confirmedToAck.push_back(double(*ackedAt(id) - sentNs) / 1e6);
        }
        floors.push_back(floorOnce());
    }

    // The journal alone: the writes one job costs (pulled, sending and its
    // sync, sent, acknowledged) with four other jobs of its pull in the
    // file; sent one printer at a time, and on five printers at once.
    const auto journalPerJob = [&journalDir](bool atOnce) {
        std::vector<double> perJob;
        auto journal =
            std::make_shared<JobJournal>(journalDir.filePath(QStringLiteral("alone.log")));
        JobLedger ledger;
        ledger.setObserver(
            [journal](const QList<JobRecord> &touched, const QList<qint64> &dropped, bool whole) {
                if (whole)
                    journal->replace(QStringLiteral("bench"), touched);
                else
                    journal->record(QStringLiteral("bench"), touched, dropped);
            });
        ledger.setDurability([journal] { return JobJournal::durability(journal); });
        ledger.restore({});
        for (int n = 0; n < floorRuns; ++n) {
            QList<PrintJob> pull;
            for (int k = 0; k < 5; ++k) {
                PrintJob job;
                job.id = n * 5 + k + 1;
                job.printerId = k + 1;
                pull.append(job);
            }
            const qint64 start = clockNs.nsecsElapsed();
            ledger.pulled(pull);
            for (const PrintJob &job : std::as_const(pull)) {
                ledger.sending(job.id);
                if (!atOnce)
                    test::await(ledger.durability()());
            }
            if (atOnce)
                test::await(ledger.durability()());
            for (const PrintJob &job : std::as_const(pull)) {
                ledger.sent(job.id);
                ledger.acknowledged(job.id);
            }
            perJob.push_back(double(clockNs.nsecsElapsed() - start) / 1e6 / 5);
        }
        return perJob;
    };
    const int syncsBefore = JobJournal::syncsSoFar();
    const std::vector<double> journalOneLane = journalPerJob(false);
    const int syncsOneLane = JobJournal::syncsSoFar() - syncsBefore;
    const std::vector<double> journalFiveLanes = journalPerJob(true);

    // The disk's floor, in the same folder: one small append and its data sync.
    std::vector<double> diskFloor;
    {
        QFile file(journalDir.filePath(QStringLiteral("floor.bin")));
        if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
            std::fprintf(stderr, "cannot write in %s\n", qPrintable(journalDir.path()));
            return 1;
        }
        const QByteArray line(80, 'x');
        for (int n = 0; n < floorRuns; ++n) {
            const qint64 start = clockNs.nsecsElapsed();
            if (file.write(line) != line.size() || !syncData(file)) {
                std::fprintf(stderr, "cannot sync %s\n", qPrintable(file.fileName()));
                return 1;
            }
            diskFloor.push_back(double(clockNs.nsecsElapsed() - start) / 1e6);
        }
    }

    std::vector<double> plainSends;
    std::vector<double> askedSends;
    std::array<double, 2> sendCpu{}; // not asked, asked
    for (int n = 0; n < floorRuns; ++n) {
        for (const bool ask : {false, true}) { // alternated, so drift falls on both
            const double cpuStart = processCpuSeconds();
            const qint64 start = clockNs.nsecsElapsed();
            SendPlan plan;
            plan.askStatus = ask;
            test::await(direct.send(ticket(-2), plan, clearedNow()));
            (ask ? askedSends : plainSends).push_back(double(clockNs.nsecsElapsed() - start) / 1e6);
            sendCpu.at(ask ? 1 : 0) += processCpuSeconds() - cpuStart;
        }
    }

    // (c) A backlog over every printer, drained from one trigger, against the
    // floor taken just before it.
    std::vector<double> backlogFloors;
    const double floorCpuStart = processCpuSeconds();
    for (int n = 0; n < floorRuns; ++n)
        backlogFloors.push_back(floorOnce());
    const double floorCpu = processCpuSeconds() - floorCpuStart;
    const size_t deliveredBefore = delivered();
    servers.run([&] {
        for (int n = 0; n < backlogJobs; ++n) {
            const int printer = n % printerCount;
            backend->bridge.queue.add(printer + 1, QStringLiteral("127.0.4.%1").arg(printer + 1),
                                      ticket(100000 + n));
        }
    });
    const qsizetype pullsBefore = servers.run([&] { return backend->bridge.pulls.size(); });
    wakeOnEach = false;
    const qint64 drainStart = clockNs.nsecsElapsed();
    const double drainCpuStart = threadCpuSeconds();
    const double drainProcessCpuStart = processCpuSeconds();
    const int drainSyncsBefore = JobJournal::syncsSoFar();
    test::await(runtime.drainQueue());
    test::spinUntil([&] { return delivered() >= deliveredBefore + backlogJobs; });
    const double drainSeconds = double(clockNs.nsecsElapsed() - drainStart) / 1e9;
    const double drainCpu = threadCpuSeconds() - drainCpuStart;
    const double drainProcessCpu = processCpuSeconds() - drainProcessCpuStart;
    const qsizetype drainPulls =
        servers.run([&] { return backend->bridge.pulls.size(); }) - pullsBefore;
    const int drainSyncs = JobJournal::syncsSoFar() - drainSyncsBefore;

    // Every job exactly once, and nothing else.
    std::map<QByteArray, int> copies;
    for (const auto &p : printers) {
        for (const auto &receipt : p->receipts())
            ++copies[receipt.bytes];
    }
    int wrong = 0;
    for (int n = 0; n < latencyJobs; ++n)
        wrong += copies[ticket(n)] != 1;
    for (int n = 0; n < backlogJobs; ++n)
        wrong += copies[ticket(100000 + n)] != 1;
    const auto printedState =
        servers.run([&] { return backend->bridge.queue.count(test::JobQueue::State::printed); });

    // (d) The same printer's way through the queue, beside a network printer.
    std::vector<double> viaNetwork, viaQueue;
    int queueWrong = 0;
    for (int n = 0; withQueue && n < queueJobs; ++n) {
        const bool queued = n % 2 == 1;
        TimedPrinter &printer = queued ? *queuedPrinter : *printers[1];
        const size_t before = printer.count();
        qint64 sentNs = 0;
        const qint64 id = servers.run([&] {
            sentNs = clockNs.nsecsElapsed();
            return queued ? backend->queueAndAnnounce(queuedId, QString(), ticket(200000 + n))
                          : backend->queueAndAnnounce(2, QStringLiteral("127.0.4.2"),
                                                      ticket(200000 + n));
        });
        test::spinUntil(
            [&] { return ackedAt(id) && printer.count() > before && !runtime.isDraining(); }, 30s);
        if (printer.count() != before + 1 || printer.last().bytes != ticket(200000 + n)) {
            ++queueWrong;
            continue;
        }
        (queued ? viaQueue : viaNetwork)
            .push_back(double(printer.last().lastByteNs - sentNs) / 1e6);
    }
    if (withQueue) {
        const auto printedAfter = servers.run(
            [&] { return backend->bridge.queue.count(test::JobQueue::State::printed); });
        if (printedAfter - printedState != queueJobs)
            ++queueWrong; // one not acknowledged as printed
    }

    const double floorMedian = percentile(floors, 0.5);
    std::printf("push to print over loopback, %d jobs one at a time, %d printers\n", latencyJobs,
                printerCount);
    report("push sent -> last byte at printer", toPrinter);
    report("push sent -> acknowledged", toAck);
    if (!toConfirmed.empty()) { // printer 1 confirms each job at once, as if printed instantly
        report("push sent -> confirmed by printer", toConfirmed);
        report("push sent -> ack, printer confirms", confirmedToAck);
    }
    report("floor: HTTP exchange + TCP job", floors);
    report("the same back to back, before (c)", backlogFloors);
    report("disk floor: append + data sync", diskFloor);
    report("journal of one job, one printer", journalOneLane);
    report("journal of one job, 5 at once", journalFiveLanes);
    report("TCP job, status not asked", plainSends);
    report("TCP job, status asked before+after", askedSends);
    std::printf("status request cost per job         %.3f ms (difference of the medians)\n",
                percentile(askedSends, 0.5) - percentile(plainSends, 0.5));
    std::printf("journal per job / disk floor        %.2f (one printer, %.2f syncs per job), "
                "%.2f (5 at once)\n",
                percentile(journalOneLane, 0.5) / percentile(diskFloor, 0.5),
                double(syncsOneLane) / (floorRuns * 5),
                percentile(journalFiveLanes, 0.5) / percentile(diskFloor, 0.5));
    // A lone job starts on threads that slept; the floor between lone jobs
    // does too, the floor back to back does not.
    std::printf("median to printer / floor           %.2f x (%.2f x the floor back to back)\n",
                percentile(toPrinter, 0.5) / floorMedian,
                percentile(toPrinter, 0.5) / percentile(backlogFloors, 0.5));
    std::printf("backlog of %d jobs drained in %.3f s: %.0f jobs/s, the bridge's thread busy "
                "%.3f ms a job, %.2f syncs a job\n",
                backlogJobs, drainSeconds, backlogJobs / drainSeconds, drainCpu * 1e3 / backlogJobs,
                double(drainSyncs) / backlogJobs);
    // Every thread, the servers' and the printers' included. On two cores a
    // backlog job may take at most twice the floor's time of processor, if
    // it is to drain at one job per floor.
    std::printf("processor, all threads: a floor exchange %.3f ms; a TCP job %.3f ms, asked its "
                "state %.3f ms; a backlog job %.3f ms, with %.2f pulls\n",
                floorCpu * 1e3 / floorRuns, sendCpu[0] * 1e3 / floorRuns,
                sendCpu[1] * 1e3 / floorRuns, drainProcessCpu * 1e3 / backlogJobs,
                double(drainPulls) / backlogJobs);
    std::printf("backlog jobs a second x floor        %.2f\n",
                backlogJobs / drainSeconds * percentile(backlogFloors, 0.5) / 1e3);
    std::printf("jobs printed other than exactly once: %d; acknowledged as printed: %lld of %d\n",
                wrong, static_cast<long long>(printedState), latencyJobs + backlogJobs);
    if (!withQueue) {
        std::printf("(d) skipped: no CUPS scheduler here (%s)\n", qPrintable(cups.failure()));
    } else if (!viaQueue.empty() && !viaNetwork.empty()) {
        std::printf("(d) %d jobs in turn, to a network printer and through a CUPS queue\n",
                    queueJobs);
        report("push sent -> last byte, network", viaNetwork);
        report("push sent -> last byte, queue", viaQueue);
        std::printf("the queue adds                      %.3f ms (difference of the medians); "
                    "%d jobs not printed exactly once\n",
                    percentile(viaQueue, 0.5) - percentile(viaNetwork, 0.5), queueWrong);
    }

    test::await(runtime.stop());
    SettingsStore::setBackend({});
    return wrong == 0 && queueWrong == 0 && printedState == latencyJobs + backlogJobs ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    chooseEventLoop(); // as the bridge runs
    QCoreApplication app(argc, argv);
    return run();
}
