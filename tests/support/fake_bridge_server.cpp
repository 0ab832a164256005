/*
 * Plays the bridge's server in memory for tests. A client from client() turns each HttpRequest
 * into a Request, passes it to handle() and turns the Reply into a response, a wait or an
 * HttpError. handle() records the request, gives the intercept hook the first say, checks path and
 * token, and then serves the matching route. Tests steer the answers through the server's members
 * and read back what arrived from requests, pulls, acks and revokes.
 */
#include "fake_bridge_server.h"

#include "platform/clock.h"
#include "platform/http_client.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace bridge::test {

namespace {

QByteArray encode(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

HttpTestServer::Reply message(int status, const QString &text)
{
    return HttpTestServer::Reply::json(status, encode({{"message", text}}));
}

// Keeps plain references: the server must live until the last send is handled, the clock until the
// last wait is over.
class InMemoryClient final : public HttpClient
{
public:
    InMemoryClient(FakeBridgeServer &server, Clock &clock) : m_server(server), m_clock(clock) {}

    QCoro::Task<HttpResponse> send(HttpRequest request, std::chrono::milliseconds deadline) override
    {
        // Checked only on entry, so closing does not stop a send that is already waiting on the
        // clock.
        if (m_closed)
            throw HttpError("the HTTP client is closed");
        FakeBridgeServer::Request r;
        r.method = request.method == HttpRequest::Method::get ? "GET" : "POST";
        // Only the encoded path is passed on; a query is left out.
        r.target = request.url.path(QUrl::FullyEncoded).toUtf8();
        // Joined into one list, so that handle() can look up the token whichever part carries it.
        r.headers = request.headers + request.credentials;
        r.body = request.body;
        Clock &clock = m_clock; // the client may be dropped while a reply is delayed
        // Handled before any wait, so the request is recorded and its effects stand even when the
        // client then times out.
        const FakeBridgeServer::Reply reply = m_server.handle(r);
        // A delay equal to the deadline is already too late: with 5000 ms allowed, 4999 ms still
        // gets an answer and 5000 ms gets the error. The wait lasts for the deadline, not the
        // longer delay.
        if (reply.neverAnswer || reply.delay >= deadline) {
            co_await clock.sleep(deadline);
            throw HttpError("no complete response within the time limit");
        }
        if (reply.delay.count() > 0)
            co_await clock.sleep(reply.delay);
        // Status 0 stands for a refused connection. It is tested after the delay, so a refusal can
        // be slow too.
        if (reply.status == 0)
            throw HttpError("Connection refused");
        HttpResponse response;
        response.status = reply.status;
        response.contentType = reply.contentType;
        response.body = reply.body;
        co_return response;
    }

    void close() override { m_closed = true; }

private:
    FakeBridgeServer &m_server;
    Clock &m_clock;
    bool m_closed = false;
};

} // namespace

// Starts with one valid token and a session that has no realtime section; sessionWith builds one
// that does.
FakeBridgeServer::FakeBridgeServer(const QString &token)
{
    tokens.insert(token);
    session = QJsonObject{{"device", QJsonObject{{"name", "Front desk"}}},
                          {"user", QJsonObject{{"name", "Ana"}}}};
}

// Only builds the object: a test must store it in session before the session route serves it.
QJsonObject FakeBridgeServer::sessionWith(const QString &pushHost, quint16 pushPort,
                                          const QString &authEndpoint, const QString &channel,
                                          bool isPrivate)
{
    return QJsonObject{
        {"device", QJsonObject{{"name", "Front desk"},
                               {"profile", QJsonObject{{"name", "Main Street Café"}}},
                               {"capabilities", QJsonArray{"print_relay", "background"}}}},
        {"user", QJsonObject{{"name", "Ana"}}},
        {"realtime", QJsonObject{{"key", "app-key"},
                                 {"host", pushHost},
                                 {"port", pushPort},
                                 {"scheme", "http"},
                                 {"auth_endpoint", authEndpoint},
                                 {"channels", QJsonArray{QJsonObject{{"purpose", "print"},
                                                                     {"name", channel},
                                                                     {"event", "job.queued"},
                                                                     {"private", isPrivate}}}}}}};
}

QJsonObject FakeBridgeServer::printer(qint64 id, const QString &ip)
{
    return QJsonObject{{"id", id}, {"name", QStringLiteral("Printer %1").arg(id)}, {"ip", ip}};
}

std::shared_ptr<HttpClient> FakeBridgeServer::client(Clock &clock)
{
    return std::make_shared<InMemoryClient>(*this, clock);
}

FakeBridgeServer::Reply FakeBridgeServer::handle(const Request &request)
{
    // Recorded before any check, so refused and intercepted requests are listed too.
    requests.append(request);
    if (intercept) {
        // A hook that returns nothing lets the request go on, so it can watch without answering.
        if (std::optional<Reply> reply = intercept(request))
            return *reply;
    }
    const QByteArray path = request.path();
    const qsizetype at = path.indexOf("/api/bridge/");
    if (at < 0)
        return message(404, "Not found.");
    // 12 is the length of "/api/bridge/", so "/api/bridge/session" gives "session". The marker may
    // stand anywhere in the path, which allows a base path before it.
    const QString route = QString::fromUtf8(path.mid(at + 12));
    // The token is tested before the route, so an unknown route gives 404 only to a caller with a
    // valid token and 401 to others.
    if (!tokens.contains(QString::fromUtf8(request.header("X-Bridge-Token"))))
        return message(401, "Unauthenticated.");
    // A body that is not a JSON object becomes an empty one, and the fields read below take their
    // defaults.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // Works on its own copy of the answer, and leaves the "poll" key out when no value is set.
    auto withPoll = [this](QJsonObject answer) {
        if (poll)
            answer.insert("poll", *poll);
        return encode(answer);
    };

    if (request.method == "GET" && route == "session")
        return Reply::json(200, encode(session));
    if (request.method == "GET" && route == "printers")
        return Reply::json(200, withPoll({{"printers", printers}}));
    if (request.method == "POST" && route == "print/pull") {
        QList<qint64> ids;
        for (const QJsonValue &id : body.value("reachable_printer_ids").toArray())
            ids.append(id.toInteger());
        pulls.append(ids);
        QJsonArray jobs;
        // A missing or non-numeric limit asks the queue for 5 jobs.
        for (const JobQueue::Job &job : queue.pull(ids, body.value("limit").toInt(5))) {
            QJsonObject wireJob{{"id", job.id},
                                {"printer", QJsonObject{{"id", job.printerId}, {"ip", job.ip}}},
                                {"escpos", QString::fromLatin1(job.bytes.toBase64())},
                                {"purpose", "receipt"},
                                {"copies", 1}};
            // The hook changes only the JSON about to be sent, so a test can garble a job while
            // the queue's own copy stays intact.
            if (editJob)
                editJob(wireJob);
            jobs.append(wireJob);
        }
        Reply reply = Reply::json(200, withPoll({{"jobs", jobs}}));
        // Holds back only the reply: the queue has been pulled by now, even if the client gives up
        // waiting.
        reply.delay = pullDelay;
        return reply;
    }
    static const QRegularExpression ackRoute(QStringLiteral("^print/jobs/(\\d+)/ack$"));
    // The whole route must match, and its digits are the job's id: "print/jobs/42/ack" gives 42.
    if (const auto match = ackRoute.match(route); request.method == "POST" && match.hasMatch()) {
        Ack ack;
        ack.id = match.captured(1).toLongLong();
        ack.success = body.value("success").toBool();
        if (body.contains("error"))
            ack.error = body.value("error").toString();
        ack.unreachable = body.value("unreachable").toBool();
        const auto result = queue.ack(ack.id, ack.success, ack.error, ack.unreachable);
        ack.status = result == JobQueue::AckResult::accepted ? 200 : 422;
        // Stored with the status it is about to get, so refused acknowledgements are listed too.
        acks.append(ack);
        if (ack.status != 200)
            return message(422, result == JobQueue::AckResult::unknownJob
                                    ? QStringLiteral("No such job.")
                                    : QStringLiteral("That job was not handed out."));
        return Reply::json(200, "{}");
    }
    if (request.method == "POST" && route == "revoke") {
        ++revokes;
        // Later requests with this token get 401, a second revoke included, so that one is not
        // counted.
        tokens.remove(QString::fromUtf8(request.header("X-Bridge-Token")));
        return Reply::json(200, "{}");
    }
    // A known route called with the wrong method ends here as well.
    return message(404, "Not found.");
}

} // namespace bridge::test
