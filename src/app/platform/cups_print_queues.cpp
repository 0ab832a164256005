/*
 * Lists, feeds and watches the print queues of a CUPS scheduler over IPP. Each public operation
 * moves to a pool thread through runBlocking and opens a connection of its own there, closed when
 * the work returns or throws. Requests start in newRequest, are sent and freed by ask, and the
 * answers become PrintQueue or QueueJob values. CUPS keeps its last status and error text per
 * thread, so both must be read on that thread before another CUPS call replaces them.
 */
#include "platform/blocking_call.h"
#include "platform/print_queues.h"

#include <QStringList>

#include <cups/cups.h>

#include <memory>

namespace bridge {

namespace {

// A scheduler that does not answer fails the call in seconds, not minutes.
constexpr int connectTimeoutMs = 5000;
// Bounds each wait for the network, not the whole exchange: a slow answer that keeps arriving may
// take longer.
constexpr double ioTimeoutSeconds = 10.0;

// The values are those IPP sends for printer-state, so they must not be renumbered.
enum PrinterState { printerIdle = 3, printerProcessing = 4, printerStopped = 5 };
// Counting up from 3 gives the numbers IPP sends for job-state, up to 9 for jobCompleted. The
// order therefore matters, and jobIn uses the first and last entries as its valid range.
enum JobState {
    jobPending = 3,
    jobPendingHeld,
    jobProcessing,
    jobProcessingStopped,
    jobCanceled,
    jobAborted,
    jobCompleted
};

// CUPS calls this when a wait on the connection runs out. Zero ends the call with an error; any
// other value would start another wait.
int giveUp(http_t *, void *)
{
    return 0;
}

QString lastError()
{
    return QString::fromUtf8(cupsLastErrorString());
}

struct HttpClose
{
    void operator()(http_t *http) const { httpClose(http); }
};
using Connection = std::unique_ptr<http_t, HttpClose>;

struct IppDelete
{
    void operator()(ipp_t *ipp) const { ippDelete(ipp); }
};
using Response = std::unique_ptr<ipp_t, IppDelete>;

// A connection of its own per call: a pool thread keeps no state between
// calls, and CUPS_SERVER is read afresh each time.
Connection connectToScheduler()
{
    // Must come before cupsServer(), which otherwise returns the server name this thread already
    // remembers.
    cupsSetServer(nullptr);
    Connection http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                 connectTimeoutMs, nullptr));
    if (!http)
        throw PrintQueueError(
            QStringLiteral("Could not reach this computer's print service (%1).").arg(lastError()));
    httpSetTimeout(http.get(), ioTimeoutSeconds, giveUp, nullptr);
    return http;
}

QString printerUri(const QString &queue)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/printers/%s", queue.toUtf8().constData());
    return QString::fromUtf8(uri);
}

// ippNewRequest also adds the character set and language, which IPP wants ahead of everything
// else. The caller owns the request until it hands it to ask.
ipp_t *newRequest(ipp_op_t operation)
{
    ipp_t *request = ippNewRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    return request;
}

void requestAttributes(ipp_t *request, const std::initializer_list<const char *> names)
{
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  int(names.size()), nullptr, names.begin());
}

// The first value of an attribute. A missing attribute, or one that holds no string, gives an
// empty string, so callers may pass a failed lookup straight in.
QString text(ipp_attribute_t *attribute)
{
    const char *value = attribute ? ippGetString(attribute, 0, nullptr) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

QStringList keywords(ipp_attribute_t *attribute)
{
    QStringList out;
    for (int i = 0; attribute && i < ippGetCount(attribute); ++i) {
        const QString keyword = QString::fromUtf8(ippGetString(attribute, i, nullptr));
        // IPP sends the single keyword "none" when there is nothing to report; dropping it leaves
        // an empty list.
        if (keyword != QLatin1String("none"))
            out.append(keyword);
    }
    return out;
}

// The conditions a state reason names ("media-empty-error", "paused", ...).
void applyReasons(PrintQueue &queue, const QStringList &reasons)
{
    // One reason sets at most one flag, so the general "-error" test has to stay last:
    // "media-empty-error" means paper out and nothing more, while "marker-supply-empty-error"
    // falls through to error. A reason such as "toner-low-warning" matches nothing and is ignored.
    // Flags are only set here, never cleared.
    for (const QString &reason : reasons) {
        if (reason == QLatin1String("paused"))
            queue.paused = true;
        else if (reason.startsWith(QLatin1String("offline")))
            queue.offline = true;
        else if (reason.startsWith(QLatin1String("media-empty")) ||
                 reason.startsWith(QLatin1String("media-needed")))
            queue.paperOut = true;
        else if (reason.startsWith(QLatin1String("door-open")) ||
                 reason.startsWith(QLatin1String("cover-open")))
            queue.doorOpen = true;
        else if (reason.endsWith(QLatin1String("-error")))
            queue.error = true;
    }
}

// One printer group of a response, up to its end.
PrintQueue queueFrom(ipp_t *response, ipp_attribute_t *&attribute)
{
    // The caller's `attribute` moves along with the loop and ends on the first one outside the
    // group, or on null. CUPS puts a nameless separator without a group between two printers,
    // which is what keeps their values apart.
    PrintQueue queue;
    int state = printerIdle;
    QStringList reasons;
    for (; attribute && ippGetGroupTag(attribute) == IPP_TAG_PRINTER;
         attribute = ippNextAttribute(response)) {
        const char *name = ippGetName(attribute);
        if (!name)
            continue;
        const QLatin1String key(name);
        if (key == QLatin1String("printer-name"))
            queue.name = text(attribute);
        else if (key == QLatin1String("printer-state"))
            state = ippGetInteger(attribute, 0);
        else if (key == QLatin1String("printer-state-reasons"))
            reasons = keywords(attribute);
        else if (key == QLatin1String("printer-state-message"))
            queue.message = text(attribute);
        else if (key == QLatin1String("printer-is-accepting-jobs"))
            queue.accepting = ippGetBoolean(attribute, 0) != 0;
        else if (key == QLatin1String("printer-make-and-model"))
            queue.driver = text(attribute);
        else if (key == QLatin1String("device-uri"))
            queue.device = text(attribute);
    }
    // Assigned before the reasons are applied, because they can only add to it: a printer still
    // processing but with the reason "paused" ends up paused. The other way round, this line would
    // wipe that out.
    queue.paused = state == printerStopped;
    applyReasons(queue, reasons);
    return queue;
}

// The scheduler is asked for these names only, so an attribute newly read in queueFrom must be
// added here as well.
constexpr std::initializer_list<const char *> printerAttributes = {"printer-name",
                                                                   "printer-state",
                                                                   "printer-state-reasons",
                                                                   "printer-state-message",
                                                                   "printer-is-accepting-jobs",
                                                                   "printer-make-and-model",
                                                                   "device-uri"};

// cupsDoRequest frees the request whether it succeeds or not, so the caller must not touch it
// afterwards. The response is null when no answer came.
Response ask(http_t *http, ipp_t *request)
{
    Response response(cupsDoRequest(http, request, "/"));
    return response;
}

QList<PrintQueue> listQueues()
{
    const Connection http = connectToScheduler();
    ipp_t *request = newRequest(IPP_OP_CUPS_GET_PRINTERS);
    requestAttributes(request, printerAttributes);
    const Response response = ask(http.get(), request);
    // No queue at all is an answer of its own, not an error.
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
        return {};
    // Statuses 0 to 2 are successes, the last two with some attributes ignored or in conflict; a
    // greater one counts as a failure.
    if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        throw PrintQueueError(
            QStringLiteral("This computer's print service did not list its printers (%1).")
                .arg(lastError()));
    QList<PrintQueue> queues;
    ipp_attribute_t *attribute = ippFirstAttribute(response.get());
    while (attribute) {
        // Steps over the operation attributes at the front and the separators between printers.
        if (ippGetGroupTag(attribute) != IPP_TAG_PRINTER) {
            attribute = ippNextAttribute(response.get());
            continue;
        }
        // Moves `attribute` past the group it reads, so the loop does not advance it here.
        PrintQueue queue = queueFrom(response.get(), attribute);
        if (!queue.name.isEmpty())
            queues.append(queue);
    }
    // The user's own default (lpoptions, $PRINTER) before the scheduler's.
    if (cups_dest_t *dest = cupsGetNamedDest(http.get(), nullptr, nullptr)) {
        const QString name = QString::fromUtf8(dest->name);
        for (PrintQueue &queue : queues)
            queue.isDefault = queue.name == name;
        cupsFreeDests(1, dest);
    }
    return queues;
}

// Unlike listQueues it answers a failure with none: jobIn wants the printer's state only as a
// detail, and a job's own answer should not be lost for it.
std::optional<PrintQueue> queueNamed(http_t *http, const QString &name)
{
    ipp_t *request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerUri(name).toUtf8().constData());
    requestAttributes(request, printerAttributes);
    const Response response = ask(http, request);
    if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        return std::nullopt;
    ipp_attribute_t *attribute = ippFirstAttribute(response.get());
    while (attribute && ippGetGroupTag(attribute) != IPP_TAG_PRINTER)
        attribute = ippNextAttribute(response.get());
    return queueFrom(response.get(), attribute);
}

QueueJob jobIn(http_t *http, const QString &queue, qint64 id)
{
    ipp_t *request = newRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerUri(queue).toUtf8().constData());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", int(id));
    requestAttributes(request, {"job-state", "job-printer-state-message", "time-at-processing"});
    const Response response = ask(http, request);
    const ipp_status_t status = cupsLastError();
    // A job the scheduler no longer knows gives a default QueueJob instead of an exception, so the
    // caller can tell it from a question that failed.
    if (status == IPP_STATUS_ERROR_NOT_FOUND)
        return {};
    if (!response || status > IPP_STATUS_OK_CONFLICTING)
        throw PrintQueueError(
            QStringLiteral("This computer's print service did not say what became of job %1 (%2).")
                .arg(id)
                .arg(lastError()));
    QueueJob job;
    // Zero lies below jobPending, so an answer without job-state ends in the exception below.
    int state = 0;
    ipp_t *answer = response.get();
    if (ipp_attribute_t *found = ippFindAttribute(answer, "job-state", IPP_TAG_ENUM))
        state = ippGetInteger(found, 0);
    // An answer that names no state says nothing of the job: it is asked
    // again, never taken for a job gone (which may count as printed).
    if (state < jobPending || state > jobCompleted)
        throw PrintQueueError(
            QStringLiteral("This computer's print service did not say what became of job %1.")
                .arg(id));
    // The backend's last words; the state reasons are keywords, not for people.
    job.reason = text(ippFindAttribute(answer, "job-printer-state-message", IPP_TAG_TEXT));
    // Set once the scheduler starts sending it, and kept when it requeues it.
    if (ipp_attribute_t *started = ippFindAttribute(answer, "time-at-processing", IPP_TAG_INTEGER))
        job.begun = ippGetInteger(started, 0) > 0;
    switch (state) {
    case jobPending: {
        // Waiting behind a paused or failing printer is being held by it.
        const std::optional<PrintQueue> printer = queueNamed(http, queue);
        // If the printer could not be asked, the job counts as waiting.
        if (printer && !printer->takesJobs()) {
            job.state = QueueJobState::held;
            job.reason = printer->message;
        } else {
            job.state = QueueJobState::waiting;
        }
        break;
    }
    case jobPendingHeld:
    case jobProcessingStopped:
        job.state = QueueJobState::held;
        break;
    case jobProcessing: {
        job.state = QueueJobState::printing;
        // A device that does not answer keeps the job "processing" while the
        // backend tries again, and the printer says why in words only.
        if (const std::optional<PrintQueue> printer = queueNamed(http, queue))
            job.printerSays = printer->message;
        break;
    }
    case jobCanceled:
        job.state = QueueJobState::cancelled;
        break;
    case jobAborted:
        job.state = QueueJobState::aborted;
        break;
    case jobCompleted:
        job.state = QueueJobState::completed;
        break;
    // Not reached while the range check above lets through only 3 to 9, each of which has a case.
    default:
        job.state = QueueJobState::unknown;
        break;
    }
    return job;
}

// Creates the job, opens its one document, writes the bytes and finishes. Once the job exists, a
// failing step cancels it before throwing, so no partly sent job is left in the queue.
qint64 submitJob(const QString &queue, const QString &title, const QByteArray &bytes)
{
    const Connection http = connectToScheduler();
    const QByteArray name = queue.toUtf8();
    const int id =
        cupsCreateJob(http.get(), name.constData(), title.toUtf8().constData(), 0, nullptr);
    if (id <= 0)
        throw PrintQueueError(QStringLiteral("The print queue %1 did not take the job (%2).")
                                  .arg(queue, lastError()));
    // The error text is passed in, and so read, before the cancel, which would replace it with its
    // own outcome.
    const auto failed = [&](const QString &error) {
        cupsCancelJob2(http.get(), name.constData(), id, 0);
        return PrintQueueError(
            QStringLiteral("The print queue %1 did not take the whole job (%2).").arg(queue, error),
            true);
    };
    // The raw format passes the bytes to the printer unfiltered. The final 1 says that no further
    // document follows in this job.
    if (cupsStartDocument(http.get(), name.constData(), id, "ticket", CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE)
        throw failed(lastError());
    if (!bytes.isEmpty() && cupsWriteRequestData(http.get(), bytes.constData(),
                                                 size_t(bytes.size())) != HTTP_STATUS_CONTINUE)
        throw failed(lastError());
    if (cupsFinishDocument(http.get(), name.constData()) > IPP_STATUS_OK_CONFLICTING)
        throw failed(lastError());
    return id;
}

QueueJob cancelJob(const QString &queue, qint64 id)
{
    const Connection http = connectToScheduler();
    // Refused for a job that has ended; what became of it answers either way.
    cupsCancelJob2(http.get(), queue.toUtf8().constData(), int(id), 0);
    return jobIn(http.get(), queue, id);
}

class CupsPrintQueues final : public PrintQueues
{
public:
    [[nodiscard]] bool forgetsPrintedJobs() const override { return false; }
    QCoro::Task<QList<PrintQueue>> queues() override
    {
        return runBlocking<QList<PrintQueue>>([] { return listQueues(); });
    }
    QCoro::Task<qint64> submit(QString queue, QString title, QByteArray bytes) override
    {
        // Captured by value: this function returns at the first wait and its parameters go with
        // it, while the pool thread still needs them.
        return runBlocking<qint64>(
            [queue, title, bytes] { return submitJob(queue, title, bytes); });
    }
    QCoro::Task<QueueJob> job(QString queue, qint64 id) override
    {
        return runBlocking<QueueJob>([queue, id] {
            // Opened inside the call, so that the connection and the errors read from CUPS belong
            // to the same pool thread.
            const Connection http = connectToScheduler();
            return jobIn(http.get(), queue, id);
        });
    }
    QCoro::Task<QueueJob> cancel(QString queue, qint64 id) override
    {
        return runBlocking<QueueJob>([queue, id] { return cancelJob(queue, id); });
    }
};

} // namespace

PrintQueues &PrintQueues::system()
{
    static CupsPrintQueues queues;
    return queues;
}

} // namespace bridge
