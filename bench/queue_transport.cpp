// What a print queue adds to a job, beside a network printer, in one run:
// the same ticket sent alternately straight to a loopback printer over TCP
// and through a raw queue of a CUPS scheduler of its own whose device is a
// loopback printer too. For each: send started -> last byte at the printer
// (the printer has the whole ticket and the sender closed), and -> the
// verdict (the TCP send's end; the queue's "completed", asked after half the time
// the job has been in it, 20 ms at least). Median, p90 and max, in ms.
// Linux only: it needs cupsd (Debian package cups).
#include "fake_printer.h"
#include "pending.h"
#include "platform/clock.h"
#include "platform/print_queues.h"
#include "printing/printer_service.h"
#include "printing/queue_printer_service.h"
#include "private_cups.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace bridge;
using namespace std::chrono_literals;

namespace {

struct Timing
{
    std::vector<double> lastByte;
    std::vector<double> verdict;
};

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[size_t(share * double(values.size() - 1))];
}

void report(const char *name, const Timing &timing)
{
    std::printf("%-26s last byte  median %7.1f  p90 %7.1f  max %7.1f | verdict  median %7.1f  "
                "p90 %7.1f  max %7.1f\n",
                name, percentile(timing.lastByte, 0.5), percentile(timing.lastByte, 0.9),
                percentile(timing.lastByte, 1.0), percentile(timing.verdict, 0.5),
                percentile(timing.verdict, 0.9), percentile(timing.verdict, 1.0));
}

// One send, timed against the printer's count of jobs.
void timeOne(const PrinterTransport &transport, const test::FakePrinter &printer,
             const QByteArray &ticket, Timing &timing)
{
    const qsizetype before = printer.jobs().size();
    QElapsedTimer clock;
    clock.start();
    test::Pending<PrintOutcome> sending(transport.send(ticket, SendPlan{}, clearedNow()));
    std::optional<double> lastByte;
    test::spinUntil(
        [&] {
            if (!lastByte && printer.jobs().size() > before)
                lastByte = double(clock.nsecsElapsed()) / 1e6;
            return sending.done() && lastByte;
        },
        30s);
    const double verdict = double(clock.nsecsElapsed()) / 1e6;
    sending.get();
    if (printer.jobs().last() != ticket)
        std::printf("the printer got other bytes than were sent\n");
    timing.lastByte.push_back(*lastByte);
    timing.verdict.push_back(verdict);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int jobs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    test::PrivateCups cups;
    if (!cups.running()) {
        std::printf("no CUPS scheduler: %s\n", qPrintable(cups.failure()));
        return 0;
    }
    test::FakePrinter network(QHostAddress(QStringLiteral("127.0.0.40")));
    test::FakePrinter usb(QHostAddress(QStringLiteral("127.0.0.41")));
    if (!cups.addRawQueue(QStringLiteral("Bench_Receipt"),
                          test::PrivateCups::socketDevice(usb.host(), usb.port())))
        return 1;
    Clock &clock = Clock::system();
    const LanPrinterService lan(network.host(), network.port(), std::nullopt, clock);
    const QueuePrinterService queue(PrintQueues::system(), QStringLiteral("Bench_Receipt"),
                                    QStringLiteral("Bench"), clock);
    QByteArray ticket("\x1b@");
    for (int line = 0; line < 40; ++line)
        ticket += "2x Soup of the day                    9.80\n";
    ticket += QByteArray("\x1dV\x00", 3);

    Timing lanTiming;
    Timing queueTiming;
    // Alternating, so the drift of a shared machine falls on both.
    for (int i = 0; i < jobs; ++i) {
        timeOne(lan, network, ticket, lanTiming);
        timeOne(queue, usb, ticket, queueTiming);
    }
    std::printf("%d tickets of %lld bytes each way\n", jobs, qlonglong(ticket.size()));
    report("network printer (TCP)", lanTiming);
    report("CUPS raw queue", queueTiming);
    std::printf("the queue adds: last byte %+.1f ms, verdict %+.1f ms (medians)\n",
                percentile(queueTiming.lastByte, 0.5) - percentile(lanTiming.lastByte, 0.5),
                percentile(queueTiming.verdict, 0.5) - percentile(lanTiming.verdict, 0.5));
    return 0;
}
