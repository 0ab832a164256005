// Searches a loopback /24 with the real search, real TCP and the probe's
// time-out, and prints for each bound on connections at once its wall time,
// the most attempts under way at once, and the most sockets the process
// held at once above its start (sampled from /proc/self/fd).
//   silent:  a host that neither accepts nor refuses at every address, as
//            a subnet with no one there looks from a switch
//   refused: nothing listening, every attempt refused at once
//   mixed:   the silent one with three printers that say who they are
#include "fake_printer.h"
#include "pending.h"
#include "platform/clock.h"
#include "printing/printer_search.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

using namespace bridge;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds probeTimeout{900}; // the engine's

bool loopback(quint32 address)
{
    return (address >> 24) == 127;
}

int openFiles()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                   .size());
}

struct Figures
{
    qint64 wallMs = 0;
    int peakAttempts = 0;
    int peakSockets = 0;
    int found = 0;
};

Figures search(const QString &net, quint16 port, int bound)
{
    PrinterSearch search(Clock::system(), probeTimeout, port);
    search.setSubnetLister([net] { return QList{LocalSubnet{QHostAddress(net + "1"), 24}}; });
    search.setRange(&loopback);
    search.setMaxConnections(bound);
    int open = 0;
    Figures figures;
    Clock &clock = Clock::system();
    search.setConnector([&](QString address, quint16 port, std::optional<QString>,
                            std::chrono::milliseconds timeout) -> QCoro::Task<bool> {
        figures.peakAttempts = std::max(figures.peakAttempts, ++open);
        bool connected = false;
        try {
            auto socket = co_await connectTcp(clock, address, port, std::nullopt, timeout);
            socket->close();
            connected = true;
        } catch (const TcpConnectError &) {
        }
        --open;
        co_return connected;
    });
    const int baseline = openFiles();
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        figures.peakSockets = std::max(figures.peakSockets, openFiles() - baseline);
    });
    sampler.start(5);
    bool over = false;
    QObject::connect(&search, &PrinterSearch::finished, [&] { over = true; });
    QElapsedTimer took;
    took.start();
    search.start();
    test::spinUntil([&] { return over; }, 120s);
    figures.wallMs = took.elapsed();
    figures.found = int(search.found().size());
    // What is still closing is let go before the next run.
    test::spinUntil([&] { return open == 0; }, 5s);
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString silentNet = QStringLiteral("127.0.5.");
    const QString refusedNet = QStringLiteral("127.0.6.");
    std::vector<std::unique_ptr<test::BlackHole>> holes;
    holes.push_back(std::make_unique<test::BlackHole>(silentNet + "2"));
    const quint16 port = holes.front()->port();
    for (int i = 3; i <= 254; ++i) {
        if (i < 61 || i > 63)
            holes.push_back(
                std::make_unique<test::BlackHole>(silentNet + QString::number(i), port));
    }
    std::printf("search of a loopback /24 (253 addresses), time-out %lld ms\n",
                static_cast<long long>(probeTimeout.count()));
    std::printf("%-8s %-6s %9s %15s %14s %6s\n", "network", "bound", "wall ms", "attempts at once",
                "sockets at once", "found");
    const int bounds[] = {8, 16, 32, 64, 128, 253};
    for (const int bound : bounds) {
        // The three printers' addresses are black holes' too in the silent run.
        std::vector<std::unique_ptr<test::BlackHole>> gaps;
        for (int i = 61; i <= 63; ++i)
            gaps.push_back(std::make_unique<test::BlackHole>(silentNet + QString::number(i), port));
        const Figures silent = search(silentNet, port, bound);
        gaps.clear();
        std::printf("%-8s %-6d %9lld %15d %14d %6d\n", "silent", bound,
                    static_cast<long long>(silent.wallMs), silent.peakAttempts, silent.peakSockets,
                    silent.found);
        const Figures refused = search(refusedNet, port, bound);
        std::printf("%-8s %-6d %9lld %15d %14d %6d\n", "refused", bound,
                    static_cast<long long>(refused.wallMs), refused.peakAttempts,
                    refused.peakSockets, refused.found);
        std::vector<std::unique_ptr<test::FakePrinter>> printers;
        for (int i = 61; i <= 63; ++i) {
            auto printer = std::make_unique<test::FakePrinter>(
                QHostAddress(silentNet + QString::number(i)), port);
            PrinterIdentity identity;
            identity.modelId = 0x20;
            identity.maker = QStringLiteral("MAKER");
            identity.model = QStringLiteral("TR-80");
            identity.serial = QStringLiteral("S-%1").arg(i);
            printer->setIdentity(identity);
            printers.push_back(std::move(printer));
        }
        const Figures mixed = search(silentNet, port, bound);
        std::printf("%-8s %-6d %9lld %15d %14d %6d\n", "mixed", bound,
                    static_cast<long long>(mixed.wallMs), mixed.peakAttempts, mixed.peakSockets,
                    mixed.found);
        std::fflush(stdout);
    }
    return 0;
}
