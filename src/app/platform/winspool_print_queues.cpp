/*
 * Presents the Windows spooler as the program's print queues, turning its flag words into queue
 * and job states. Each facility call hands its work to runBlocking and, within that, to
 * translated, so a SpoolerError reaches the caller as a PrintQueueError. Nothing is kept between
 * calls: a job's state is worked out afresh from its own flags and its printer's each time it is
 * asked for, and cancelling is a read, a delete and a second read.
 */
#include "platform/blocking_call.h"
#include "platform/print_queues.h"
#include "platform/win32/spooler.h"

#include <windows.h>

#include <winspool.h>

namespace bridge {

namespace {

std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

QString fromWide(const std::wstring &text)
{
    return QString::fromStdWString(text);
}

PrintQueue queueFrom(const win32::SpoolerPrinter &printer)
{
    PrintQueue queue;
    queue.name = fromWide(printer.name);
    queue.isDefault = printer.isDefault;
    queue.driver = fromWide(printer.driver);
    queue.device = fromWide(printer.port);
    const unsigned long status = printer.status;
    queue.paused = (status & PRINTER_STATUS_PAUSED) != 0;
    // Only a printer being deleted counts as refusing jobs; a paused or offline one still queues
    // them.
    queue.accepting = (status & PRINTER_STATUS_PENDING_DELETION) == 0;
    // Working offline is a printer attribute, not a status flag, so either word alone can make the
    // queue offline.
    queue.offline = (status & (PRINTER_STATUS_OFFLINE | PRINTER_STATUS_NOT_AVAILABLE |
                               PRINTER_STATUS_SERVER_UNKNOWN)) != 0 ||
                    (printer.attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0;
    queue.paperOut = (status & (PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_PAPER_PROBLEM)) != 0;
    queue.doorOpen = (status & PRINTER_STATUS_DOOR_OPEN) != 0;
    queue.error = (status & (PRINTER_STATUS_ERROR | PRINTER_STATUS_PAPER_JAM |
                             PRINTER_STATUS_USER_INTERVENTION | PRINTER_STATUS_NO_TONER)) != 0;
    return queue;
}

// The spooler's flags in the words a queue reports them with.
QString heldReason(unsigned long job, std::optional<unsigned long> printer, const QString &said)
{
    // The driver's own words win over the flags. Below, the first match decides: a job flagged
    // both PAPEROUT and ERROR reads "Out of paper".
    if (!said.isEmpty())
        return said;
    if ((job & JOB_STATUS_PAPEROUT) != 0)
        return QStringLiteral("Out of paper");
    if ((job & JOB_STATUS_OFFLINE) != 0)
        return QStringLiteral("Offline");
    if ((job & JOB_STATUS_USER_INTERVENTION) != 0)
        return QStringLiteral("Needs attention");
    if ((job & JOB_STATUS_ERROR) != 0)
        return QStringLiteral("Error");
    if ((job & JOB_STATUS_PAUSED) != 0 || (printer && (*printer & PRINTER_STATUS_PAUSED) != 0))
        return QStringLiteral("Paused");
    // Reached by a held job with no text and none of the flags above, such as one with status 0 on
    // a printer whose door is open: it is held without a reason.
    return {};
}

QueueJob jobFrom(const std::optional<win32::SpoolerJob> &found,
                 std::optional<unsigned long> printerStatus)
{
    // cancelJob relies on this default reading as unknown once the job is gone.
    if (!found)
        return {};
    const unsigned long status = found->status;
    QueueJob job;
    const QString said = fromWide(found->statusText);
    // The page count catches a job that has stopped midway: paused after two pages without the
    // PRINTING flag, it has still begun.
    job.begun = (status & (JOB_STATUS_PRINTING | JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE)) != 0 ||
                found->pagesPrinted > 0;
    const unsigned long holding = JOB_STATUS_PAPEROUT | JOB_STATUS_OFFLINE | JOB_STATUS_ERROR |
                                  JOB_STATUS_USER_INTERVENTION | JOB_STATUS_BLOCKED_DEVQ |
                                  JOB_STATUS_PAUSED;
    // A job can carry no flag of its own while its printer stands still, so the printer's flags
    // can hold it too.
    const bool printerHolds =
        printerStatus &&
        (*printerStatus & (PRINTER_STATUS_PAUSED | PRINTER_STATUS_ERROR | PRINTER_STATUS_OFFLINE |
                           PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_DOOR_OPEN |
                           PRINTER_STATUS_USER_INTERVENTION)) != 0;
    // Several flags can be set at once, so the order decides. PRINTED with ERROR is completed,
    // since the outcome is settled; PRINTING with PAPEROUT is held, since testing PRINTING earlier
    // would hide the stop.
    if ((status & (JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE)) != 0) {
        job.state = QueueJobState::completed;
    } else if ((status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) != 0) {
        job.state = QueueJobState::cancelled;
    } else if ((status & holding) != 0 || printerHolds) {
        job.state = QueueJobState::held;
        job.reason = heldReason(status, printerStatus, said);
    } else if ((status & JOB_STATUS_PRINTING) != 0) {
        job.state = QueueJobState::printing;
        job.reason = said;
    } else {
        job.state = QueueJobState::waiting;
    }
    return job;
}

// The spooler's errors in the facility's terms.
template <typename T, typename Call> T translated(Call call)
{
    try {
        return call();
    } catch (const win32::SpoolerError &error) {
        // Keeps jobCreated, so the caller can still tell a failure before the job existed from one
        // after it. Other exceptions pass through unchanged.
        throw PrintQueueError(QString::fromStdString(error.what()), error.jobCreated());
    }
}

QueueJob askJob(const QString &queue, qint64 id)
{
    const std::wstring name = wide(queue);
    // Windows job ids are 32 bits wide; submit widened this one to qint64, so the cast gives the
    // same id back.
    const std::optional<win32::SpoolerJob> found = win32::spoolerJob(name, (unsigned long)id);
    // The printer is asked only when the job was found, as jobFrom ignores its status otherwise.
    return jobFrom(found, found ? win32::spoolerPrinterStatus(name) : std::nullopt);
}

// The spooler forgets a deleted job at once: one it took the delete for,
// and then no longer knows, was cancelled.
QueueJob cancelJob(const QString &queue, qint64 id)
{
    const QueueJob before = askJob(queue, id);
    switch (before.state) {
    case QueueJobState::waiting:
    case QueueJobState::printing:
    case QueueJobState::held:
        break;
    // A job that has ended or is not known is returned as read, and no delete is sent.
    default:
        return before;
    }
    // A refusal may mean that the job ended since the first read, so its present state is the
    // answer.
    if (!win32::cancelSpoolerJob(wide(queue), (unsigned long)id))
        return askJob(queue, id);
    QueueJob after = askJob(queue, id);
    // A vanished job has lost its page count, so begun also draws on the first read: with two
    // pages out before the delete, the result is cancelled and begun.
    if (after.state == QueueJobState::unknown || after.state == QueueJobState::cancelled)
        return {QueueJobState::cancelled, {}, before.begun || after.begun};
    // The delete was taken but the job is still listed, perhaps completed meanwhile; that state is
    // reported without waiting further.
    return after;
}

class WinspoolPrintQueues final : public PrintQueues
{
public:
    // A job the spooler no longer lists may therefore have been printed, so its absence alone does
    // not show that it failed.
    [[nodiscard]] bool forgetsPrintedJobs() const override { return true; }
    QCoro::Task<QList<PrintQueue>> queues() override
    {
        return runBlocking<QList<PrintQueue>>([] {
            return translated<QList<PrintQueue>>([] {
                QList<PrintQueue> queues;
                for (const win32::SpoolerPrinter &printer : win32::spoolerPrinters())
                    queues.append(queueFrom(printer));
                return queues;
            });
        });
    }
    QCoro::Task<qint64> submit(QString queue, QString title, QByteArray bytes) override
    {
        // The outer lambda owns copies of the arguments; the inner one can refer to them because
        // translated runs it before returning.
        return runBlocking<qint64>([queue, title, bytes] {
            return translated<qint64>([&] {
                // The explicit length keeps zero bytes inside the data; a plain C string would end
                // at the first one.
                return qint64(win32::spoolRaw(wide(queue), wide(title),
                                              std::string(bytes.constData(), bytes.size())));
            });
        });
    }
    QCoro::Task<QueueJob> job(QString queue, qint64 id) override
    {
        return runBlocking<QueueJob>(
            [queue, id] { return translated<QueueJob>([&] { return askJob(queue, id); }); });
    }
    QCoro::Task<QueueJob> cancel(QString queue, qint64 id) override
    {
        return runBlocking<QueueJob>(
            [queue, id] { return translated<QueueJob>([&] { return cancelJob(queue, id); }); });
    }
};

} // namespace

PrintQueues &PrintQueues::system()
{
    // Built on the first call and shared by every caller until the program exits.
    static WinspoolPrintQueues queues;
    return queues;
}

} // namespace bridge
