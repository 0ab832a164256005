// A stand-in for the web application's server and printers on loopback.
//
//   dev_server                 serve (prints a pairing code)
//   dev_server --ticket        ask a running dev server to queue a test ticket
//   dev_server --push          ask a running dev server to send a push by hand
#include "dev_server.h"
#include "form_fields.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <cstdio>

using bridge::dev::DevServer;

namespace {

// Sends one control request to a running dev server; the exit code says how it went.
int control(quint16 port, const QString &path, const QList<std::pair<QString, QString>> &fields)
{
    // Owns the reply it hands out, so the reply goes with it when this function returns.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    // In milliseconds. A server that accepts the connection and then says nothing ends in an
    // aborted reply, which still emits finished; otherwise exec() below would wait on.
    request.setTransferTimeout(5000);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    QNetworkReply *reply = manager.post(request, bridge::dev::FormFields::encode(fields));
    // Connected before the event loop runs. The request makes its progress in that loop, so
    // finished cannot slip by before exec() is there to be quit.
    QObject::connect(reply, &QNetworkReply::finished, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    // The attribute is unset when no HTTP response came at all, for instance on a refused
    // connection, and toInt() turns that into 0. An error answer such as 404 has its own status
    // and goes on to the check further down.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0) {
        std::fprintf(stderr, "dev_server: no dev server answers on port %u (%s)\n", port,
                     qPrintable(reply->errorString()));
        return 1;
    }
    const QByteArray body = reply->readAll();
    if (status < 200 || status >= 300) {
        // A body that is not a JSON object makes each step yield an empty value, not an error, so
        // the message ends up empty and the status is printed in its place: a 500 with an HTML
        // page gives "the dev server answered 500".
        QString message = QJsonDocument::fromJson(body).object().value("message").toString();
        if (message.isEmpty())
            message = QStringLiteral("the dev server answered %1").arg(status);
        std::fprintf(stderr, "dev_server: %s\n", qPrintable(message));
        return 1;
    }
    std::printf("%s\n", body.constData());
    return 0;
}

} // namespace

// Runs in one of two ways. With --ticket or --push it is a client that sends one request through
// control() and ends; otherwise it creates the server and stays in the event loop. Exit code 1
// means a control request failed, 2 a bad port or a server that could not be created.
int main(int argc, char *argv[])
{
    // Has to exist before the parser processes its arguments and before control() or the server
    // uses the event loop.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dev_server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The web application's server and printers on loopback, for trying the bridge. The "
        "bridge token to accept from the start may be given in QUORVELIN_DEV_TOKEN. Printed "
        "jobs are saved as job-<id>-on-<printer>.bin in a folder of each run's own, the bridge's "
        "own test tickets as test-ticket-<n>-on-<printer>.bin. A pairing code is good once, for "
        "two minutes; a device name is at most 60 characters.\n\n"
        "Control endpoints on the API port, their fields in the query or in a form body "
        "(application/x-www-form-urlencoded):\n"
        "  POST /dev/ticket?printer=ID&text=TEXT   queue a test ticket and announce it\n"
        "  POST /dev/push                          send a push by hand\n"
        "  GET  /dev/jobs                          every job and its state\n"
        "  POST /dev/faults?error_rate=R&stall_rate=R\n"
        "                                          answer pulls and acknowledgements with 500s "
        "or stall them\n"
        "  POST /dev/push-drop?how=close|abort     drop the push sockets\n"
        "  POST /dev/printer?id=ID&reset_rate=R&dark=0|1\n"
        "                                          make a printer reset connections or go dark\n"
        "  POST /dev/printer?id=ID&state=STATE     what a printer reports and does: ready, "
        "paper-out,\n"
        "                                          paper-low, cover-open, offline, stall (a full\n"
        "                                          buffer that takes no byte), silent (no "
        "status) or\n"
        "                                          garbage (an endless stream of bytes that are "
        "no status)\n"
        "  POST /dev/printer?id=ID&confirm=on|off|late&confirm_delay=SECONDS\n"
        "                                          send each ticket's ID back (GS ( H) once it "
        "is in and\n"
        "                                          the printer can print (on), SECONDS (30) "
        "after that (late)\n"
        "                                          or never (off, the default)\n"
        "  POST /dev/printer?id=ID&move_to=127.0.0.X\n"
        "                                          answer at another loopback address, as after "
        "a new lease;\n"
        "                                          the address it left answers nothing\n"
        "  POST /dev/printer?id=ID&identity=full|model-id|none&serial=TEXT\n"
        "                                          what it says to GS I: maker DEV, model "
        "DEV-80, serial\n"
        "                                          DEV0001 and on (full), the model id alone, "
        "or nothing"));
    parser.addHelpOption();
    // Used both ways: the port the server listens on, and the port --ticket and --push send their
    // request to. A server started on another port needs the same --port given with those.
    const QCommandLineOption port("port", "HTTP port of the bridge API (8787).", "port", "8787");
    const QCommandLineOption pushPort("push-port", "WebSocket port of the push server (8788).",
                                      "port", "8788");
    const QCommandLineOption printers("printers", "Printers at 127.0.0.51 and on, port 9100 (2).",
                                      "count", "2");
    // The default is taken from the folder the program is started in, so a start from elsewhere
    // uses another dev-jobs folder and does not see the job id noted in the first.
    const QCommandLineOption jobsDir("jobs-dir",
                                     "Where printed jobs are saved; a restart goes on from the "
                                     "last job id noted there.",
                                     "folder", QDir::current().filePath("dev-jobs"));
    const QCommandLineOption withoutAddress(
        "printer-without-address",
        "A printer listed without an address after the others, as a till's USB printer.", "name");
    const QCommandLineOption ticket("ticket", "Queue a test ticket on a running dev server.");
    const QCommandLineOption push("push", "Send a push on a running dev server.");
    const QCommandLineOption printer("printer", "The printer of --ticket (1).", "id", "1");
    const QCommandLineOption text("text", "The text of --ticket.", "text");
    parser.addOptions(
        {port, pushPort, printers, withoutAddress, jobsDir, ticket, push, printer, text});
    // Ends the program itself on --help, and on an unknown option or a missing value, so what
    // follows sees only arguments that parsed.
    parser.process(app);

    bool ok = false;
    const uint httpPort = parser.value(port).toUInt(&ok);
    // The upper bound matters because of the casts to quint16 below: 70000 is a valid uint, but
    // would wrap round to port 4464. Text that is no number, or a negative one, already leaves ok
    // false.
    if (!ok || httpPort == 0 || httpPort > 65535) {
        std::fprintf(stderr, "dev_server: --port must be a port number\n");
        return 2;
    }
    // Tested before --push, so with both given only the ticket is queued. Neither branch reaches
    // the server options below, which are then ignored.
    if (parser.isSet(ticket)) {
        QList<std::pair<QString, QString>> fields{{"printer", parser.value(printer)}};
        // The printer field is sent every time, as its option has a default; the text goes along
        // only when given, so the server can tell a missing text from an empty one.
        if (parser.isSet(text))
            fields.append({"text", parser.value(text)});
        return control(quint16(httpPort), QStringLiteral("/dev/ticket"), fields);
    }
    if (parser.isSet(push))
        return control(quint16(httpPort), QStringLiteral("/dev/push"), {});

    DevServer::Options options;
    options.port = quint16(httpPort);
    options.pushPort = quint16(parser.value(pushPort).toUInt());
    // Held between 0 and 20. Text that is no number counts as 0, so "abc" gives no printers, while
    // 50 gives 20.
    options.printers = qBound(0, parser.value(printers).toInt(), 20);
    options.printerWithoutAddress = parser.value(withoutAddress).trimmed();
    options.jobsDir = parser.value(jobsDir);
    options.presetToken = qEnvironmentVariable("QUORVELIN_DEV_TOKEN");
    QString error;
    // Declared after the application object and therefore destroyed before it, once exec() has
    // returned.
    const std::unique_ptr<DevServer> server = DevServer::create(options, &error);
    if (!server) {
        std::fprintf(stderr, "dev_server: %s\n", qPrintable(error));
        return 2;
    }
    std::printf("dev_server: bridge API at %s, push on port %u, jobs saved in %s\n",
                qPrintable(server->serverUrl()), options.pushPort, qPrintable(server->jobsPath()));
    std::printf("dev_server: queue a ticket with `dev_server --ticket` or POST %s/dev/ticket\n",
                qPrintable(server->serverUrl()));
    // Output to a pipe or a file is buffered in blocks, and exec() does not return while the
    // server runs. Without the flush, a script waiting for these lines would not see them.
    std::fflush(stdout);
    return QCoreApplication::exec();
}
