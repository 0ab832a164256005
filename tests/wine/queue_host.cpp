// A CUPS scheduler of its own with one raw queue, Wine_Receipt, whose device
// is a loopback test printer, for the Windows build's tries under wine:
// prints "queue_host: CUPS_SERVER=127.0.0.1:PORT" once it serves, writes each
// ticket the printer receives to JOBS_DIR/job-N.bin, and ends, stopping its
// scheduler, when JOBS_DIR/stop appears or on SIGTERM.
// Usage: queue_host JOBS_DIR
#include "fake_printer.h"
#include "private_cups.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int)
{
    stopRequested = 1;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: queue_host JOBS_DIR\n");
        return 2;
    }
    const QString jobsDir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(jobsDir);
    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);

    bridge::test::PrivateCups cups;
    if (!cups.running()) {
        std::fprintf(stderr, "queue_host: %s\n", qPrintable(cups.failure()));
        return 1;
    }
    bridge::test::FakePrinter printer(QHostAddress(QStringLiteral("127.0.0.30")));
    if (!cups.addRawQueue(QStringLiteral("Wine_Receipt"),
                          bridge::test::PrivateCups::socketDevice(printer.host(), printer.port())))
        return 1;
    std::printf("queue_host: CUPS_SERVER=%s\n", qPrintable(cups.server()));
    std::fflush(stdout);

    qsizetype written = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &app, [&] {
        for (; written < printer.jobs().size(); ++written) {
            QFile out(QStringLiteral("%1/job-%2.bin").arg(jobsDir).arg(written + 1));
            if (out.open(QIODevice::WriteOnly))
                out.write(printer.jobs().at(written));
        }
        if (stopRequested || QFile::exists(jobsDir + QStringLiteral("/stop")))
            app.quit();
    });
    tick.start(50);
    return app.exec();
}
