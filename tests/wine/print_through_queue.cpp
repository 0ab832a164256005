// The Windows build's print queues and queue transport, run under wine
// against the scheduler of queue_host: lists the queues, then sends a ticket
// of every byte value through QUEUE and writes what it sent to SENT_FILE.
// Exit 0 once the transport reports it printed.
// Usage: print_through_queue QUEUE SENT_FILE
#include "platform/clock.h"
#include "platform/print_queues.h"
#include "printing/queue_printer_service.h"

#include <QCoreApplication>
#include <QFile>

#include <QCoro/QCoroTask>

#include <cstdio>

using namespace bridge;

namespace {

// The switch has no default, so a compiler can warn when a state is added without a name; the
// final return covers a value outside the enumeration.
const char *stateName(QueueJobState state)
{
    switch (state) {
    case QueueJobState::waiting:
        return "waiting";
    case QueueJobState::printing:
        return "printing";
    case QueueJobState::held:
        return "held";
    case QueueJobState::completed:
        return "completed";
    case QueueJobState::cancelled:
        return "cancelled";
    case QueueJobState::aborted:
        return "aborted";
    case QueueJobState::unknown:
        return "unknown";
    }
    return "";
}

// The parameters are taken by value so that the coroutine's frame owns them across each co_await.
// The result is the process's exit code: 1 for an unlisted queue, an unwritable file or a failed
// send, 0 once send returns.
QCoro::Task<int> run(QString queueName, QString sentFile)
{
    PrintQueues &queues = PrintQueues::system();
    bool listed = false;
    for (const PrintQueue &queue : co_await queues.queues()) {
        std::printf("queue %s default=%d device=%s takes-jobs=%d\n", qPrintable(queue.name),
                    queue.isDefault ? 1 : 0, qPrintable(queue.device), queue.takesJobs() ? 1 : 0);
        // The loop does not stop at a match, so the output shows every queue even when the wanted
        // one is missing.
        listed = listed || queue.name == queueName;
    }
    if (!listed) {
        std::printf("FAIL: %s is not listed\n", qPrintable(queueName));
        co_return 1;
    }
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    // The explicit length of 10 keeps the trailing zero byte, which a length found by terminator
    // would drop. With the 256 values before it the ticket is 266 bytes.
    bytes += QByteArray("\x1b@Soup\n\x1dV\x00", 10);
    QFile sent(sentFile);
    if (!sent.open(QIODevice::WriteOnly) || sent.write(bytes) != bytes.size())
        co_return 1;
    // Closed before sending, so the file is complete for comparison whatever becomes of the job.
    sent.close();
    QueuePrinterService::Hooks hooks;
    hooks.submitted = [](qint64 id) -> QCoro::Task<> {
        std::printf("submitted job %lld\n", qlonglong(id));
        co_return;
    };
    hooks.progress = [](const QueueJob &job) {
        std::printf("job %s begun=%d reason=%s\n", stateName(job.state), job.begun ? 1 : 0,
                    qPrintable(job.reason));
    };
    const QueuePrinterService service(queues, queueName, QStringLiteral("Bridge test"),
                                      Clock::system(), hooks);
    try {
        // send reports failure by throwing; a normal return is the only sign of success used here.
        // The service and its hooks live in this frame until then.
        co_await service.send(bytes, SendPlan{}, clearedNow());
    } catch (const std::exception &error) {
        std::printf("FAIL: %s\n", error.what());
        co_return 1;
    }
    std::printf("printed\n");
    co_return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The application object has to exist before waitFor, which runs an event loop until the
    // coroutine has finished.
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: print_through_queue QUEUE SENT_FILE\n");
        return 2;
    }
    const int result =
        QCoro::waitFor(run(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2])));
    std::fflush(stdout);
    return result;
}
