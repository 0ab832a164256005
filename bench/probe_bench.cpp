// Probes 50 loopback printers (40 answering, 10 refusing) with the real probe
// and prints its wall time next to the round-trip of one plain connect.
#include "platform/clock.h"
#include "platform/tcp_connect.h"
#include "printing/reachability_probe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace bridge;
using namespace std::chrono_literals;

namespace {

constexpr int answering = 40;
constexpr int refusing = 10;
constexpr int runs = 30;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QCoro::Task<> run(QCoreApplication &app)
{
    // Every printer shares one port on its own 127.0.3.x address; the refusing
    // ones simply have no listener there.
    std::vector<std::unique_ptr<QTcpServer>> servers;
    quint16 port = 0;
    QList<BridgePrinter> printers;
    for (int i = 1; i <= answering + refusing; ++i) {
        const QString host = QStringLiteral("127.0.3.%1").arg(i);
        if (i <= answering) {
            auto server = std::make_unique<QTcpServer>();
            if (!server->listen(QHostAddress(host), port)) {
                std::fprintf(stderr, "cannot listen on %s\n", qPrintable(host));
                app.exit(1);
                co_return;
            }
            port = server->serverPort();
            // Drop accepted connections at once, as a printer's probe port would.
            QObject::connect(server.get(), &QTcpServer::newConnection, server.get(),
                             [s = server.get()] {
                                 while (QTcpSocket *c = s->nextPendingConnection())
                                     c->deleteLater();
                             });
            servers.push_back(std::move(server));
        }
        BridgePrinter printer;
        printer.id = i;
        printer.ip = host;
        printers.append(printer);
    }

    // No local addresses: every printer gets the default-route candidate only,
    // so the figure is the probe's own overhead over real connects.
    ReachabilityProbe probe(900ms, port, Clock::system(),
                            []() -> QCoro::Task<QStringList> { co_return QStringList(); });

    std::vector<double> probeMs;
    std::vector<double> connectMs;
    int reachable = 0;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer timer;
        timer.start();
        auto single = co_await connectTcp(Clock::system(), QStringLiteral("127.0.3.1"), port,
                                          std::nullopt, 900ms);
        connectMs.push_back(timer.nsecsElapsed() / 1e6);
        single->close();

        timer.restart();
        const QList<BridgePrinter> results = co_await probe.probe(printers);
        probeMs.push_back(timer.nsecsElapsed() / 1e6);
        reachable = int(std::count_if(results.cbegin(), results.cend(),
                                      [](const BridgePrinter &p) { return p.reachable; }));
    }
    std::printf("probe of %d loopback printers (%d answering, %d refusing), median of %d runs\n",
                answering + refusing, answering, refusing, runs);
    std::printf("  reachable found:          %d\n", reachable);
    std::printf("  probe wall time:          %.2f ms\n", median(probeMs));
    std::printf("  one connect round-trip:   %.3f ms\n", median(connectMs));
    std::printf("  probe / round-trip:       %.1fx\n", median(probeMs) / median(connectMs));
    app.exit(reachable == answering ? 0 : 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTimer::singleShot(0, &app, [&app] { run(app); });
    return app.exec();
}
