// The real executable under faults: paired with the development server
// through its settings file, fed jobs by push in bursts and backlogs while
// the server fails and stalls requests, push sockets drop, one printer resets
// connections, another goes dark for a while and a third confirms each
// ticket once printed. Exits non-zero when a job
// is lost, acknowledged twice, printed twice, acknowledged as printed without
// all its bytes, or acknowledged where the server did not expect it, or when
// memory grows over the run. Linux (/proc).
//
// Usage: bench_soak [--jobs N] [--push-drop-every S] [--dark S] [--stall-rate R]
//        [--error-rate R] [--seed N] [--memory-check 0|1] [--first-printer N]
#include "dev_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/prctl.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdio>

using namespace bridge;

namespace {

// The printers have ids 1 to 5, which the hooks, the dice and the addresses below all build on.
constexpr int printerCount = 5;

// A job's bytes: a header naming it and its length, then a pattern derived
// from its number, so a printer can tell whole from partial deliveries.
QByteArray payload(int seq, int length)
{
    // The prefix is seven bytes long, which readDelivery counts on when it skips it.
    QByteArray bytes = QByteArray("\x1b@SOAK ") + QByteArray::number(seq) + ' ' +
                       QByteArray::number(length) + '\n';
    bytes.reserve(length);
    // The pattern runs on the position in the whole payload, header included. For job 2, byte 20
    // is 'a' + (62 + 20) % 26, which is 'e'.
    for (int i = int(bytes.size()); i < length; ++i)
        bytes.append(char('a' + (seq * 31 + i) % 26));
    return bytes.left(length);
}

// The job number of a delivery, and whether it holds all of that job's bytes.
std::pair<int, bool> readDelivery(const QByteArray &bytes)
{
    // Job numbers start at 0, so -1 matches no record and the caller counts the delivery as stray.
    if (!bytes.startsWith("\x1b@SOAK "))
        return {-1, false};
    // Without a line end the length passed to mid is negative, which takes all the rest. A field
    // that is missing or no number then reads as 0, and the delivery does not pass as whole.
    const QList<QByteArray> head = bytes.mid(7, bytes.indexOf('\n') - 7).split(' ');
    const int seq = head.value(0).toInt();
    const int length = head.value(1).toInt();
    // The size is compared first, so the expected payload is built only when the stated length
    // fits what arrived. Two jobs run together fail here as well.
    return {seq, bytes.size() == length && bytes == payload(seq, length)};
}

// Resident memory from the VmRSS line, which the kernel gives in kB: 51200 kB becomes 50.0. The
// result is 0 once the process is gone, and such a sample cannot raise a peak.
double residentMb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return double(line.mid(6).trimmed().split(' ').first().toLong()) / 1024.0;
    }
    return 0;
}

// What is known of one job from the sending and the printing side. queueOne creates it, the
// delivery hooks update it, and the tally at the end compares it with the server's
// acknowledgements.
struct JobRecord
{
    // Stays 0 until the queue has given the job its id.
    qint64 id = 0;
    qint64 queuedAtMs = 0;
    // Stays -1 while no whole delivery has arrived, which keeps the job out of the waiting times.
    qint64 printedAtMs = -1; // first whole delivery
    // Partial deliveries are not counted, so a broken attempt followed by a whole one is no double
    // print.
    int wholeDeliveries = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption jobsOption("jobs", "Jobs to send (10000).", "n", "10000");
    const QCommandLineOption dropOption("push-drop-every", "Seconds between push drops (120).", "s",
                                        "120");
    const QCommandLineOption darkOption("dark", "Seconds one printer stays dark (60).", "s", "60");
    const QCommandLineOption errorOption("error-rate", "Share of pulls and acks answered 500.", "r",
                                         "0.05");
    const QCommandLineOption stallOption("stall-rate", "Share of pulls and acks never answered.",
                                         "r", "0.0005");
    const QCommandLineOption seedOption("seed", "Seed of the dice (1).", "n", "1");
    const QCommandLineOption hostOption("first-printer", "Printers at 127.0.0.N and on (151).", "n",
                                        "151");
    const QCommandLineOption memoryOption(
        "memory-check", "Fail when memory grows (1); too short a run cannot tell.", "0|1", "1");
    parser.addOptions({jobsOption, dropOption, darkOption, errorOption, stallOption, seedOption,
                       memoryOption, hostOption});
    parser.addHelpOption();
    parser.process(app);
    const int totalJobs = parser.value(jobsOption).toInt();
    const int dropEvery = parser.value(dropOption).toInt();
    const int darkSeconds = parser.value(darkOption).toInt();
    const quint32 seed = parser.value(seedOption).toUInt();
    const int firstHost = qBound(1, parser.value(hostOption).toInt(), 250 - printerCount);
    QRandomGenerator dice(seed);

    QTemporaryDir home;
    const QString token = QStringLiteral("soak-token-5e1d");
    dev::DevServer::Options options;
    options.port = 0;
    options.pushPort = 0;
    options.printers = printerCount;
    options.firstPrinterHost = firstHost;
    options.jobsDir = home.filePath("jobs");
    options.presetToken = token;
    options.quiet = true;
    options.seed = seed;
    QString error;
    const std::unique_ptr<dev::DevServer> server = dev::DevServer::create(options, &error);
    if (!server) {
        std::fprintf(stderr, "bench_soak: %s\n", qPrintable(error));
        return 2;
    }
    test::LoopbackBackend &backend = server->backend();

    QElapsedTimer clock;
    clock.start();
    QHash<int, JobRecord> records; // by job number
    QHash<qint64, int> seqOf;      // job id to job number
    int strayDeliveries = 0;
    for (qint64 id = 1; id <= printerCount; ++id) {
        server->printer(id)->setDeliveryHook([&](const QByteArray &bytes, bool) {
            const auto [seq, whole] = readDelivery(bytes);
            auto it = records.find(seq);
            if (it == records.end()) {
                ++strayDeliveries;
                return;
            }
            if (whole && ++it->wholeDeliveries == 1)
                it->printedAtMs = clock.elapsed();
        });
    }

    if (!backend.writePairing(home.filePath("config"), token))
        return 2;
    QProcess bridge;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    bridge.setProcessEnvironment(env);
    // The bridge's log, each line stamped with the soak's time.
    QFile log(home.filePath("bridge.log"));
    log.open(QIODevice::WriteOnly);
    bridge.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&bridge, &QProcess::readyReadStandardOutput, [&] {
        while (bridge.canReadLine())
            log.write(QByteArray::number(clock.elapsed()) + ' ' + bridge.readLine());
    });
    // Ends with this program, also when it is killed (a test time-out).
    bridge.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    bridge.start(QStringLiteral(BRIDGE_EXECUTABLE), {});
    if (!bridge.waitForStarted(10000))
        return 2;
    const qint64 pid = bridge.processId();
    // Runs the event loop until `done` holds (looked at every 50 ms) or the limit passes.
    const auto waitFor = [](const std::function<bool()> &done, qint64 limitMs) {
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (done())
                loop.quit();
        });
        check.start(50);
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        if (!done())
            loop.exec();
        return done();
    };
    if (!waitFor([&] { return !backend.push.subscribed().isEmpty(); }, 30000)) {
        std::fprintf(stderr, "bench_soak: the bridge did not connect push\n");
        return 2;
    }

    server->setFaults({parser.value(errorOption).toDouble(), parser.value(stallOption).toDouble()});
    server->printer(1)->setResetRate(0.01);
    // Another confirms each ticket once printed: it is printed to only on its word.
    server->printer(3)->setConfirm(bridge::dev::DevPrinter::Confirm::on,
                                   std::chrono::milliseconds(0));

    // Memory, once a second.
    QList<std::pair<qint64, double>> memory;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        memory.append({clock.elapsed(), residentMb(pid)});
    });
    sampler.start(1000);

    // Push drops, alternating a close frame and a TCP abort.
    int drops = 0;
    QTimer dropper;
    QObject::connect(&dropper, &QTimer::timeout, [&] { server->dropPush(drops++ % 2 == 0); });
    dropper.start(dropEvery * 1000);

    // Jobs: bursts announced one by one, and now and then a backlog that is
    // queued first and announced once.
    int queued = 0;
    const auto queueOne = [&](bool announce) {
        const int seq = queued++;
        const qint64 printer = 1 + dice.bounded(printerCount);
        const int length = int(std::exp(std::log(50.0) + dice.generateDouble() *
                                                             (std::log(65536.0) - std::log(50.0))));
        const QString ip = QStringLiteral("127.0.0.%1").arg(firstHost - 1 + printer);
        records.insert(seq, {0, clock.elapsed(), -1, 0});
        const qint64 id = announce ? backend.queueAndAnnounce(printer, ip, payload(seq, length))
                                   : backend.bridge.queue.add(printer, ip, payload(seq, length));
        records[seq].id = id;
        seqOf.insert(id, seq);
    };
    bool darkDone = false;
    qint64 darkUntil = -1;
    QTimer feeder;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        if (!darkDone && darkUntil < 0 && queued >= totalJobs / 3) {
            server->printer(2)->setDark(true);
            darkUntil = clock.elapsed() + darkSeconds * 1000LL;
        }
        if (darkUntil >= 0 && !darkDone && clock.elapsed() >= darkUntil) {
            server->printer(2)->setDark(false);
            darkDone = true;
        }
        if (queued >= totalJobs)
            return;
        if (dice.bounded(40) == 0) {
            const int backlog = std::min(totalJobs - queued, 100 + int(dice.bounded(200)));
            for (int i = 0; i < backlog; ++i)
                queueOne(false);
            backend.announce();
        } else {
            const int burst = std::min(totalJobs - queued, 1 + int(dice.bounded(20)));
            for (int i = 0; i < burst; ++i)
                queueOne(true);
        }
    });
    feeder.start(250);
    const qint64 firstQueuedMs = clock.elapsed();

    const auto allFinal = [&] {
        return queued >= totalJobs && darkDone &&
               backend.bridge.queue.count(test::JobQueue::State::queued) == 0 &&
               backend.bridge.queue.count(test::JobQueue::State::claimed) == 0;
    };
    // The web application nudges now and then, as it does when jobs go back
    // to the queue.
    QTimer nudger;
    QObject::connect(&nudger, &QTimer::timeout, [&] { backend.announce(); });
    nudger.start(10000);
    // Looked at four times a second: counting the queue on every event would
    // make this program, not the bridge, the bottleneck.
    bool finished = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout,
                     [&] { finished = allFinal() || bridge.state() == QProcess::NotRunning; });
    watcher.start(250);
    const qint64 limitMs = 3600 * 1000LL;
    waitFor([&] { return finished; }, limitMs);
    // Give late acknowledgements and stray second deliveries a moment to show.
    waitFor([] { return false; }, 3000);
    const qint64 endMs = clock.elapsed();
    sampler.stop();
    const bool crashed = bridge.state() == QProcess::NotRunning;

    // The server's view.
    QHash<qint64, int> finalAcks;
    QHash<qint64, bool> printedAck;
    int unexpectedAcks = 0;
    QMap<QString, int> failureReasons;
    for (const test::FakeBridgeServer::Ack &ack : backend.bridge.acks) {
        if (ack.status != 200) {
            ++unexpectedAcks;
            continue;
        }
        if (ack.success || !ack.unreachable) {
            ++finalAcks[ack.id];
            if (ack.success)
                printedAck[ack.id] = true;
            else
                ++failureReasons[ack.error.value_or(QString())];
        }
    }
    int neverAcked = 0;
    int ackedTwice = 0;
    int printedTwice = 0;
    int printedWithoutBytes = 0;
    int printed = 0;
    int failed = 0;
    QList<qint64> waitsMs;
    qint64 longestWaitMs = -1;
    int longestSeq = -1;
    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        const JobRecord &record = it.value();
        const int acks = finalAcks.value(record.id);
        neverAcked += acks == 0 ? 1 : 0;
        ackedTwice += acks > 1 ? 1 : 0;
        printedTwice += record.wholeDeliveries > 1 ? 1 : 0;
        if (printedAck.value(record.id)) {
            ++printed;
            printedWithoutBytes += record.wholeDeliveries == 0 ? 1 : 0;
        } else if (acks > 0) {
            ++failed;
        }
        if (record.printedAtMs >= 0) {
            waitsMs.append(record.printedAtMs - record.queuedAtMs);
            if (waitsMs.last() > longestWaitMs) {
                longestWaitMs = waitsMs.last();
                longestSeq = it.key();
            }
        }
    }

    // Memory: the peak of the last tenth of the run against the second.
    const auto peakIn = [&](int tenth) {
        const qint64 span = endMs - firstQueuedMs;
        double peak = 0;
        for (const auto &[at, mb] : memory) {
            const qint64 from = firstQueuedMs + span * tenth / 10;
            const qint64 to = firstQueuedMs + span * (tenth + 1) / 10;
            if (at >= from && at < to)
                peak = std::max(peak, mb);
        }
        return peak;
    };
    double peak = 0;
    for (const auto &sample : memory)
        peak = std::max(peak, sample.second);
    const double second = peakIn(1);
    const double last = peakIn(9);
    const bool memoryGrew =
        parser.value(memoryOption) != QLatin1String("0") && second > 0 && last > 1.1 * second;

    const double seconds = double(endMs - firstQueuedMs) / 1000.0;
    std::printf("soak: %d jobs over %d printers in %.1f s (seed %u)\n", totalJobs, printerCount,
                seconds, seed);
    std::printf("faults: %d answered 500, %d stalled, %d push drops, printer %s resets 1 %%, "
                "printer %s dark %d s; printer %s confirms\n",
                server->errorsInjected(), server->stallsInjected(), drops,
                qPrintable(server->printer(1)->host()), qPrintable(server->printer(2)->host()),
                darkSeconds, qPrintable(server->printer(3)->host()));
    std::printf("outcome: %d printed, %d acknowledged as failed\n", printed, failed);
    for (auto it = failureReasons.cbegin(); it != failureReasons.cend(); ++it)
        std::printf("    %d failed with \"%s\"\n", it.value(), qPrintable(it.key()));
    std::sort(waitsMs.begin(), waitsMs.end());
    const auto percentile = [&](double p) {
        return waitsMs.isEmpty()
                   ? 0.0
                   : double(waitsMs[qsizetype(p * double(waitsMs.size() - 1))]) / 1000.0;
    };
    std::printf("throughput: %.1f jobs/s\n", double(printed + failed) / seconds);
    std::printf("wait from queue to print: median %.2f s, p99 %.1f s, longest %.1f s (job %lld, "
                "printer %lld)\n",
                percentile(0.5), percentile(0.99), double(longestWaitMs) / 1000.0,
                static_cast<long long>(records.value(longestSeq).id),
                static_cast<long long>(
                    longestSeq >= 0
                        ? backend.bridge.queue.find(records.value(longestSeq).id)->printerId
                        : 0));
    std::printf("memory: peak %.1f MB; second tenth %.1f MB, last tenth %.1f MB\n", peak, second,
                last);
    std::printf("never acknowledged:                 %d\n", neverAcked);
    std::printf("acknowledged more than once:        %d\n", ackedTwice);
    std::printf("bytes reached a printer twice:      %d\n", printedTwice);
    std::printf("printed without all bytes arriving: %d\n", printedWithoutBytes);
    std::printf("acknowledgements not expected:      %d\n", unexpectedAcks);
    std::printf("deliveries of no job:               %d\n", strayDeliveries);
    std::printf("memory grew:                        %s\n", memoryGrew ? "yes" : "no");
    if (crashed)
        std::printf("the bridge exited during the run (code %d)\n", bridge.exitCode());
    std::fflush(stdout);

    bridge.terminate();
    bridge.waitForFinished(20000);
    const bool clean = !crashed && neverAcked == 0 && ackedTwice == 0 && printedTwice == 0 &&
                       printedWithoutBytes == 0 && unexpectedAcks == 0 && strayDeliveries == 0 &&
                       !memoryGrew;
    log.close();
    if (qEnvironmentVariableIsSet("SOAK_KEEP_LOG"))
        QFile::copy(home.filePath("bridge.log"), qEnvironmentVariable("SOAK_KEEP_LOG"));
    return clean ? 0 : 1;
}
