/*
 * Plays the web application for a bridge that is being tried out: it answers the API, pairs
 * devices by a code, queues tickets and steers the printers. `create` probes the ports, makes the
 * run's jobs folder, sets the first job id and opens the printers. Requests then reach `handle`,
 * which tries the control endpoint, pairing, the session answer and a drawn fault before it lets
 * the backend answer. The backend's bridge holds the shared state: the printer list tickets take
 * their address from, the tokens pairing adds, and the job queue in which a printer looks up the
 * id of the bytes it received.
 */
#include "dev_server.h"

#include "form_fields.h"

#include <QDateTime>
#include <QDirIterator>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSet>
#include <QRegularExpression>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTime>

#include <algorithm>
#include <cstdio>

namespace bridge::dev {

namespace {

// Who a development printer says it is: DEV0001 and on.
PrinterIdentity devIdentity(qint64 id)
{
    PrinterIdentity identity;
    identity.modelId = 0x20;
    identity.firmware = QStringLiteral("1.0 dev");
    identity.maker = QStringLiteral("DEV");
    identity.model = QStringLiteral("DEV-80");
    // Four digits is the least width, not a limit: 1 gives DEV0001 and 12345 gives DEV12345.
    identity.serial = QStringLiteral("DEV%1").arg(id, 4, 10, QLatin1Char('0'));
    return identity;
}

QString printerAddress(int firstHost, int index)
{
    return QStringLiteral("127.0.0.%1").arg(firstHost + index);
}

// Tries the port by listening on it for a moment; the probe closes as it leaves scope, which frees
// the port for the real server. `error` is written only on failure.
bool portFree(const QHostAddress &address, quint16 port, QString *error)
{
    // Port 0 asks the system for whichever port is free, so there is nothing to probe.
    if (port == 0)
        return true;
    QTcpServer probe;
    if (probe.listen(address, port))
        return true;
    *error = QStringLiteral("port %1 on %2 is taken (%3) — is another dev server running?")
                 .arg(port)
                 .arg(address.toString(), probe.errorString());
    return false;
}

DevServer::Reply json(int status, const QJsonObject &body)
{
    return DevServer::Reply::json(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// Prints even when the server is quiet; lines that quiet should drop go through `say`.
void print(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    // Output to a pipe or file is buffered in blocks, so without the flush a pairing code could
    // show up long after it was issued.
    std::fflush(stdout);
}

// The requests that faults are injected into. The pattern is anchored at both ends:
// /api/bridge/print/jobs/12/ack matches, while a path with a further segment does not.
bool isPullOrAck(const QByteArray &path)
{
    static const QRegularExpression ack(QStringLiteral("^/api/bridge/print/jobs/\\d+/ack$"));
    return path == "/api/bridge/print/pull" || ack.match(QString::fromLatin1(path)).hasMatch();
}

// Beside the runs' folders: the last job id handed out.
const QString lastJobIdFile = QStringLiteral("last-job-id");

// Past every id an earlier run handed out or saved a job under, so a bridge
// whose journal still holds those ids never meets one of them again.
qint64 firstJobId(const QDir &jobsRoot)
{
    QFile last(jobsRoot.filePath(lastJobIdFile));
    // A missing file or one that holds no number counts as 0, and the saved files below then
    // decide alone.
    qint64 highest = last.open(QIODevice::ReadOnly) ? last.readAll().trimmed().toLongLong() : 0;
    static const QRegularExpression saved(QStringLiteral("^job-(\\d+)-on-"));
    // The saved jobs lie in the run folders below the root, hence the search through
    // subdirectories.
    QDirIterator files(jobsRoot.path(), {QStringLiteral("job-*.bin")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QRegularExpressionMatch match = saved.match(files.nextFileInfo().fileName());
        if (match.hasMatch())
            highest = std::max(highest, match.captured(1).toLongLong());
    }
    // With 12 in the file and a saved job-15-on-… the next id is 16; with neither it is 1. A
    // negative number in the file is raised to 0 first.
    return std::max<qint64>(highest, 0) + 1;
}

// Each is a line of its own in the dev server's output and the bridge's log.
bool holdsControls(const QString &text)
{
    // Line feed, carriage return and tab are control characters, but U+2028 and U+2029 have
    // categories of their own and would slip past a test for controls alone.
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
               c.category() == QChar::Separator_Paragraph;
    });
}

// Draws from the system's generator and not from the seeded dice, so codes and tokens differ
// between runs with the same seed. `alphabet` must not be empty.
QString randomText(const char *alphabet, int length)
{
    const QByteArray letters(alphabet);
    QString text;
    for (int i = 0; i < length; ++i)
        text += QLatin1Char(letters.at(QRandomGenerator::system()->bounded(letters.size())));
    return text;
}

} // namespace

// Returns a server whose printers are all listening, or null with the reason in `error`. Leaving
// early destroys the half-built server and the printers it already holds.
std::unique_ptr<DevServer> DevServer::create(const Options &options, QString *error)
{
    const QHostAddress local(QHostAddress::LocalHost);
    if (!portFree(local, options.port, error) || !portFree(local, options.pushPort, error))
        return nullptr;
    // The constructor is private, so `std::make_unique` could not reach it.
    std::unique_ptr<DevServer> server(new DevServer(options));
    // Each run's jobs in a folder of their own.
    const QDir jobsRoot(options.jobsDir);
    QDir jobs(jobsRoot.filePath(
        QDateTime::currentDateTime().toString(QStringLiteral("'run-'yyyyMMdd-HHmmss"))));
    // Also makes the missing parents, so the jobs root exists before it is searched for earlier
    // ids and before the last id is written there.
    if (!jobs.mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("cannot make the jobs folder %1").arg(jobs.path());
        return nullptr;
    }
    server->m_jobsPath = jobs.path();
    server->m_lastJobIdPath = jobsRoot.filePath(lastJobIdFile);
    // Has to come before the first ticket is queued, or that ticket would take an id from the
    // queue's own start.
    server->m_backend->bridge.queue.setNextId(firstJobId(jobsRoot));
    for (int i = 0; i < options.printers; ++i) {
        auto printer =
            std::make_unique<DevPrinter>(QHostAddress(printerAddress(options.firstPrinterHost, i)),
                                         options.printerPort, jobs, !options.quiet);
        // Each printer gets its own sequence, so they do not reset connections in step, yet the
        // same seed repeats the same drill: seed 1 gives the printers 1, 2 and so on.
        printer->seed(options.seed + quint32(i));
        printer->setIdentity(devIdentity(i + 1));
        // Finds a job by address and exact bytes, so a delivery that was cut short matches none.
        // The set of ids already given out lets two jobs with equal bytes get an id each, in queue
        // order; it is shared so that copies of the function use one set. The plain backend
        // pointer holds because `m_backend` is declared before `m_printers` and is therefore
        // destroyed after them.
        printer->setJobFinder(
            [backend = server->m_backend.get(), saved = std::make_shared<QSet<qint64>>()](
                const QString &host, const QByteArray &bytes) -> std::optional<qint64> {
                for (const test::JobQueue::Job &job : backend->bridge.queue.jobs()) {
                    if (job.ip == host && job.bytes == bytes && !saved->contains(job.id)) {
                        saved->insert(job.id);
                        return job.id;
                    }
                }
                return std::nullopt;
            });
        if (!printer->listen(error))
            return nullptr;
        // The order matters: `printer` finds id 1 at index 0, and the constructor listed the
        // printers under the same ids.
        server->m_printers.push_back(std::move(printer));
    }
    return server;
}

// Fills the backend's printer list from the options; the printers themselves are opened later, in
// `create`. A preset token is used as it is, otherwise a random one is made.
DevServer::DevServer(const Options &options)
    : m_backend(std::make_unique<test::LoopbackBackend>(
          options.presetToken.isEmpty() ? randomText("0123456789abcdef", 40) : options.presetToken,
          options.port, options.pushPort)),
      m_clock(options.clock ? *options.clock : Clock::system()), m_quiet(options.quiet),
      m_dice(options.seed)
{
    const QStringList names{"Kitchen", "Bar", "Front desk", "Packing"};
    for (int i = 0; i < options.printers; ++i) {
        QJsonObject printer =
            test::FakeBridgeServer::printer(i + 1, printerAddress(options.firstPrinterHost, i));
        // The fifth printer, index 4, is past the names and becomes "Printer 5".
        printer.insert("name", names.value(i, QStringLiteral("Printer %1").arg(i + 1)));
        m_backend->bridge.printers.append(printer);
    }
    if (!options.printerWithoutAddress.isEmpty()) {
        // Takes the id after the last raw-port printer, so `listsPrinter` knows it while `printer`
        // returns null for it. With two printers its id is 3.
        QJsonObject printer = test::FakeBridgeServer::printer(options.printers + 1, QString());
        printer.insert("name", options.printerWithoutAddress);
        m_backend->bridge.printers.append(printer);
    }
    // The function keeps `this`, so the server must stay where it was built; `create` hands it out
    // behind a pointer.
    m_backend->http.setFallback([this](const Request &request) { return handle(request); });
    // Paired before the start (scripts/run without a display): as a bridge
    // that was given no name calls itself.
    for (const QString &token : std::as_const(m_backend->bridge.tokens))
        m_deviceNames.insert(token, QStringLiteral("Bridge device"));
    newPairingCode();
}

void DevServer::say(const QString &line) const
{
    if (!m_quiet)
        print(line);
}

// Draws a fault for a pull or an acknowledgement, or returns nothing when the request should go on
// to the backend.
std::optional<DevServer::Reply> DevServer::injectedFault(const Request &request)
{
    if (!isPullOrAck(request.path()))
        return std::nullopt;
    // One roll in 0 to 1 decides both faults. With an error rate of 0.1 and a stall rate of 0.2, a
    // roll of 0.05 answers 500, 0.25 stalls and 0.3 or more passes. If the rates add up to more
    // than 1, errors keep their share and stalls get the rest. Other requests return before the
    // roll, so they do not shift the seeded sequence.
    const double roll = m_dice.generateDouble();
    if (roll < m_faults.errorRate) {
        ++m_errorsInjected;
        Reply reply;
        reply.status = 500;
        reply.contentType = "text/html; charset=utf-8";
        reply.body = "<!DOCTYPE html><html><head><title>Server Error</title></head>"
                     "<body><h1>500</h1><p>Server Error</p></body></html>";
        return reply;
    }
    if (roll < m_faults.errorRate + m_faults.stallRate) {
        ++m_stallsInjected;
        Reply reply;
        reply.neverAnswer = true;
        return reply;
    }
    return std::nullopt;
}

void DevServer::dropPush(bool withCloseFrame)
{
    if (withCloseFrame)
        m_backend->push.closeAll();
    else
        m_backend->push.dropAll();
}

// The pointer stays owned by the server. Id 0, which text that is no number turns into, gives
// null.
DevPrinter *DevServer::printer(qint64 id)
{
    if (id < 1 || id > qint64(m_printers.size()))
        return nullptr;
    return m_printers[size_t(id - 1)].get();
}

// Searches the list the bridge is shown, which may hold more than `m_printers` does.
bool DevServer::listsPrinter(qint64 id) const
{
    for (const QJsonValue &printer : m_backend->bridge.printers) {
        if (printer.toObject().value("id").toInteger() == id)
            return true;
    }
    return false;
}

// Words the refusal for what was asked: "7" with two printers gives "There is no printer 7: this
// dev server has printers 1 to 2."
QString DevServer::noSuchPrinter(const QString &given) const
{
    const auto count = qsizetype(m_printers.size());
    const QString these = count == 0 ? QStringLiteral("this dev server has no printers")
                          : count == 1
                              ? QStringLiteral("this dev server has printer 1 only")
                              : QStringLiteral("this dev server has printers 1 to %1").arg(count);
    if (given.isEmpty())
        return QStringLiteral("Name a printer: %1.").arg(these);
    return QStringLiteral("There is no printer %1: %2.").arg(given, these);
}

// Replaces the one code there is, so the code before it stops working at once. The alphabet leaves
// out I, O, 0 and 1, which are easily misread, and has capitals only, which lets `redeem` raise
// what was typed to upper case.
void DevServer::newPairingCode()
{
    m_code = randomText("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 8);
    // Taken from `m_clock` because `redeem` measures the age by the same clock.
    m_codeIssued = m_clock.now();
    print(QStringLiteral("[pairing] code %1 — or open quorvelin://pair?code=%1 (good once, for "
                         "two minutes)")
              .arg(m_code));
}

DevServer::Reply DevServer::handle(const Request &request)
{
    const QByteArray path = request.path();
    if (path.startsWith("/dev/"))
        return control(request);
    if (path == "/api/bridge/pair/redeem" && request.method == "POST")
        return redeem(request);
    if (std::optional<Reply> answer = session(request))
        return *answer;
    // Comes before the backend sees the request, so a failed pull hands out no job and a failed
    // acknowledgement changes none.
    if (std::optional<Reply> fault = injectedFault(request))
        return *fault;
    // The backend records an acknowledgement by appending it, so a longer list afterwards means
    // that this request was one, even if it was refused.
    const qsizetype acks = m_backend->bridge.acks.size();
    Reply reply = m_backend->handle(request);
    if (m_backend->bridge.acks.size() > acks)
        reportAck();
    if (reply.status == 401)
        say(QStringLiteral("[api] %1 %2 refused: unknown token")
                .arg(QString::fromLatin1(request.method), QString::fromLatin1(path)));
    return reply;
}

// Needs at least one recorded acknowledgement. The status is looked at first, since what a refused
// one says about success was not applied.
void DevServer::reportAck()
{
    const test::FakeBridgeServer::Ack &ack = m_backend->bridge.acks.last();
    QString outcome;
    if (ack.status != 200)
        outcome = QStringLiteral("refused with 422: the job is unknown or was not handed out");
    else if (ack.success)
        outcome = QStringLiteral("printed");
    else if (ack.unreachable)
        outcome = QStringLiteral("handed back: printer unreachable from the bridge");
    else
        outcome = QStringLiteral("failed: %1").arg(ack.error.value_or(QString()));
    say(QStringLiteral("[queue] job %1 %2").arg(ack.id).arg(outcome));
}

DevServer::Reply DevServer::redeem(const Request &request)
{
    // A body that is not a JSON object yields an empty code, which cannot equal the eight
    // characters of `m_code`.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    if (body.value("code").toString().trimmed().toUpper() != m_code) {
        say(QStringLiteral("[pairing] a wrong or used code was tried"));
        return json(422, {{"message", "That pairing code is not valid or has been used."}});
    }
    // At exactly 120000 ms the code still works; a millisecond later it has expired and a new one
    // is issued.
    if (m_codeIssued.msecsTo(m_clock.now()) > codeLifetime.count()) {
        // Logged before the new code is made, which overwrites `m_code`.
        say(QStringLiteral("[pairing] code %1 was tried after its two minutes").arg(m_code));
        newPairingCode();
        return json(422, {{"message", "That code has expired."}});
    }
    const QString device = body.value("device_name").toString().trimmed();
    // A refused name does not use up the code, so the device can try again with another. The
    // length is that of the trimmed name, in UTF-16 units.
    if (device.size() > longestDeviceName)
        return json(422, {{"message", QStringLiteral("The device name is too long: use at most "
                                                     "%1 characters.")
                                          .arg(longestDeviceName)}});
    if (holdsControls(device))
        return json(422, {{"message", "The device name cannot hold line breaks or other control "
                                      "characters."}});
    const QString name = device.isEmpty() ? QStringLiteral("Bridge device") : device;
    const QString token = randomText("0123456789abcdef", 40);
    // The token goes into both places: `session` needs it among the bridge's tokens and needs a
    // name for it.
    m_backend->bridge.tokens.insert(token);
    m_deviceNames.insert(token, name);
    say(QStringLiteral("[pairing] \"%1\" paired").arg(name));
    newPairingCode(); // codes are good once
    return json(201, {{"token", token}, {"device", QJsonObject{{"name", name}}}});
}

// Returns nothing for other requests and for tokens it cannot name, and `handle` then lets the
// backend answer.
std::optional<DevServer::Reply> DevServer::session(const Request &request) const
{
    if (request.method != "GET" || request.path() != "/api/bridge/session")
        return std::nullopt;
    const QString token = QString::fromUtf8(request.header("X-Bridge-Token"));
    const auto name = m_deviceNames.constFind(token);
    // A name stays in `m_deviceNames` even if its token is taken out of the bridge's set, so the
    // name alone is not enough.
    if (name == m_deviceNames.cend() || !m_backend->bridge.tokens.contains(token))
        return std::nullopt; // refused as any unknown token is
    QJsonObject session = m_backend->bridge.session;
    // `value` returns a copy, so the changed device has to be put back into the session.
    QJsonObject device = session.value("device").toObject();
    device.insert("name", *name);
    session.insert("device", device);
    return json(200, session);
}

// Returns the new job's id. The address comes from the printer list and stays empty for a printer
// listed without one.
qint64 DevServer::queueTicket(qint64 printerId, const QString &text)
{
    QString ip;
    for (const QJsonValue &printer : m_backend->bridge.printers) {
        if (printer.toObject().value("id").toInteger() == printerId)
            ip = printer.toObject().value("ip").toString();
    }
    // Number and time tell apart tickets with the same text. Time and text are filled in by one
    // call, so a "%1" inside the text is printed as typed. The last part gives its length of 3
    // because it ends in a zero byte, which a plain literal would lose.
    const QByteArray bytes = "\x1b@" +
                             QStringLiteral("Dev ticket %1  %2\n%3\n\n\n")
                                 .arg(++m_tickets)
                                 .arg(QTime::currentTime().toString("HH:mm:ss"), text)
                                 .toUtf8() +
                             QByteArray("\x1dV\x00", 3);
    const qint64 id = m_backend->queueAndAnnounce(printerId, ip, bytes);
    // The new number replaces the old file only on commit, so a write that breaks off leaves the
    // earlier id readable. A failure is only reported, as the job is already queued.
    QSaveFile last(m_lastJobIdPath);
    if (!last.open(QIODevice::WriteOnly) || last.write(QByteArray::number(id) + '\n') < 0 ||
        !last.commit())
        print(QStringLiteral("[queue] cannot note the last job id in %1: a restart may use it "
                             "again")
                  .arg(m_lastJobIdPath));
    say(QStringLiteral("[queue] job %1 queued for printer %2 and announced")
            .arg(id)
            .arg(printerId));
    return id;
}

DevServer::Reply DevServer::control(const Request &request)
{
    const QByteArray path = request.path();
    // Skips the path and the question mark: /dev/ticket?printer=2 leaves "printer=2", and a target
    // without a query leaves nothing.
    FormFields query = FormFields::parse(request.target.mid(path.size() + 1));
    // Compares the start only, since the header may go on with a charset.
    if (request.header("Content-Type").trimmed().startsWith("application/x-www-form-urlencoded"))
        query.add(FormFields::parse(request.body));
    if (path == "/dev/ticket" && request.method == "POST") {
        const QString given = query.value("printer");
        bool ok = true;
        const qint64 printerId = given.isEmpty() ? 1 : given.toLongLong(&ok);
        // A printer listed without an address passes by `listsPrinter`, so tickets can be queued
        // for it too.
        if (!ok || (!printer(printerId) && !listsPrinter(printerId)))
            return json(
                404, {{"message", noSuchPrinter(given.isEmpty() ? QStringLiteral("1") : given)}});
        // A text that was sent empty stays empty; the default is for a request without the field.
        const QString text =
            query.has("text") ? query.value("text") : QStringLiteral("1x Test ticket");
        if (text.size() > longestTicketText)
            return json(400, {{"message", QStringLiteral("The ticket text is too long: at most %1 "
                                                         "characters.")
                                              .arg(longestTicketText)}});
        const qint64 id = queueTicket(printerId, text);
        return json(201, {{"job_id", id}, {"printer_id", printerId}});
    }
    if (path == "/dev/push" && request.method == "POST") {
        m_backend->announce();
        say(QStringLiteral("[push] announced by hand"));
        return json(200, {});
    }
    if (path == "/dev/jobs" && request.method == "GET") {
        // Indexed by the job's state, so the names must keep the order of that enum.
        static const char *states[] = {"queued", "claimed", "printed", "failed"};
        QJsonArray jobs;
        for (const test::JobQueue::Job &job : m_backend->bridge.queue.jobs()) {
            jobs.append(QJsonObject{{"id", job.id},
                                    {"printer_id", job.printerId},
                                    {"state", states[int(job.state)]},
                                    {"handed_out", job.handedOut},
                                    {"error", job.error}});
        }
        return json(200, {{"jobs", jobs}});
    }
    if (path == "/dev/faults" && request.method == "POST") {
        // Starts from zero rates, so each post sets both anew. Text that is no number reads as 0,
        // and 1.5 is held to 1.
        Faults faults;
        faults.errorRate = qBound(0.0, query.value("error_rate").toDouble(), 1.0);
        faults.stallRate = qBound(0.0, query.value("stall_rate").toDouble(), 1.0);
        setFaults(faults);
        print(QStringLiteral("[faults] pulls and acknowledgements: %1 % answered 500, %2 % "
                             "never answered")
                  .arg(faults.errorRate * 100)
                  .arg(faults.stallRate * 100));
        return json(200, {{"error_rate", faults.errorRate}, {"stall_rate", faults.stallRate}});
    }
    if (path == "/dev/push-drop" && request.method == "POST") {
        // Only "abort" cuts the connection; other values, or none, send a close frame.
        const bool close = query.value("how") != QLatin1String("abort");
        dropPush(close);
        print(QStringLiteral("[faults] push sockets dropped (%1)")
                  .arg(close ? QStringLiteral("close frame") : QStringLiteral("TCP abort")));
        return json(200, {});
    }
    if (path == "/dev/printer" && request.method == "POST") {
        DevPrinter *target = printer(query.value("id").toLongLong());
        if (!target)
            return json(404, {{"message", noSuchPrinter(query.value("id"))}});
        // The fields from here to the identity check are tested before the printer is touched, so
        // a 400 leaves it as it was.
        std::optional<DevPrinter::State> named;
        if (query.has("state") && !(named = DevPrinter::stateNamed(query.value("state"))))
            return json(400, {{"message", "The state is one of ready, paper-out, paper-low, "
                                          "cover-open, offline, stall, silent, garbage."}});
        // Starts from the present setting, as does the delay, because `setConfirm` below is called
        // on every post and takes both.
        std::optional<DevPrinter::Confirm> confirm = target->confirm();
        if (query.has("confirm") && !(confirm = DevPrinter::confirmNamed(query.value("confirm"))))
            return json(400, {{"message", "Confirm is one of on, off, late."}});
        std::chrono::milliseconds delay = target->confirmDelay();
        if (query.has("confirm_delay")) {
            bool ok = false;
            const double seconds = query.value("confirm_delay").toDouble(&ok);
            if (!ok || seconds < 0 || seconds > 3600)
                return json(400, {{"message", "The confirm delay is a number of seconds, at "
                                              "most 3600."}});
            // Rounds to the nearest millisecond: 2.5 gives 2500, and 0.0006 gives 1 where a cast
            // would give 0.
            delay = std::chrono::milliseconds(qRound64(seconds * 1000));
        }
        std::optional<QHostAddress> moveTo;
        if (query.has("move_to")) {
            const QHostAddress address(query.value("move_to"));
            // Text that is no address has no IPv4 protocol and fails here, as does the IPv6
            // loopback ::1.
            if (address.protocol() != QAbstractSocket::IPv4Protocol || !address.isLoopback())
                return json(400,
                            {{"message", "A printer moves only to an address in 127.0.0.0/8."}});
            moveTo = address;
        }
        if (query.has("identity") && query.value("identity") != QLatin1String("full") &&
            query.value("identity") != QLatin1String("model-id") &&
            query.value("identity") != QLatin1String("none"))
            return json(400, {{"message", "The identity is one of full, model-id, none."}});
        // The first change made, as it can fail: a 409 leaves the other settings untouched.
        if (moveTo) {
            QString error;
            if (!target->moveTo(*moveTo, &error))
                return json(409, {{"message", error}});
        }
        if (query.has("identity") || query.has("serial")) {
            const QString kind = query.value("identity");
            // Starts from the present identity, or from the development one if "full" is asked for
            // or there is none. A new serial alone therefore keeps the rest, and on a printer
            // without an identity it brings back the full one with that serial.
            PrinterIdentity identity = kind == QLatin1String("full") || !target->identity()
                                           ? devIdentity(query.value("id").toLongLong())
                                           : *target->identity();
            // An empty serial removes it.
            if (query.has("serial"))
                identity.serial = query.value("serial").isEmpty()
                                      ? std::nullopt
                                      : std::optional(query.value("serial"));
            // Comes after the serial, so asking for the model id alone drops a serial sent in the
            // same request.
            if (kind == QLatin1String("model-id")) {
                PrinterIdentity idAlone;
                idAlone.modelId = identity.modelId;
                identity = idAlone;
            }
            target->setIdentity(kind == QLatin1String("none") ? std::nullopt
                                                              : std::optional(identity));
        }
        if (named)
            target->setState(*named);
        target->setConfirm(*confirm, delay);
        if (query.has("reset_rate"))
            target->setResetRate(qBound(0.0, query.value("reset_rate").toDouble(), 1.0));
        // "1" goes dark and other values take the port back; without the field nothing changes.
        if (query.has("dark") && !target->setDark(query.value("dark") == QLatin1String("1")))
            return json(500, {{"message", "The printer cannot take its port back."}});
        // The report reads the printer and not the request, so a post with only an id shows the
        // present settings.
        const QString stateName = DevPrinter::nameOf(target->state());
        QString state = target->isDark() ? QStringLiteral("dark") : QStringLiteral("answering");
        state += QStringLiteral(", ") + stateName;
        if (target->resetRate() > 0)
            state += QStringLiteral(", resetting %1 % of its connections")
                         .arg(target->resetRate() * 100);
        if (target->confirm() == DevPrinter::Confirm::on)
            state += QStringLiteral(", confirming what it prints");
        else if (target->confirm() == DevPrinter::Confirm::late)
            state += QStringLiteral(", confirming what it prints %1 s late")
                         .arg(double(target->confirmDelay().count()) / 1000);
        if (target->host() != target->listedHost())
            state += QStringLiteral(", moved to %1").arg(target->host());
        const std::optional<PrinterIdentity> &identity = target->identity();
        state += identity && identity->serial ? QStringLiteral(", serial %1").arg(*identity->serial)
                                              : QStringLiteral(", no serial");
        print(QStringLiteral("[faults] printer %1 %2").arg(target->listedHost(), state));
        // The address is the one it answers at now, while the line printed above names the listed
        // one. A missing serial is sent as null, and a delay of 1500 ms as 1.5.
        return json(200, {{"address", target->host()},
                          {"serial", identity && identity->serial ? QJsonValue(*identity->serial)
                                                                  : QJsonValue()},
                          {"dark", target->isDark()},
                          {"state", stateName},
                          {"confirm", DevPrinter::nameOf(target->confirm())},
                          {"confirm_delay", double(target->confirmDelay().count()) / 1000}});
    }
    // A known path with the wrong method ends here too, such as a GET of /dev/ticket.
    return json(404, {{"message", "Not found."}});
}

} // namespace bridge::dev
