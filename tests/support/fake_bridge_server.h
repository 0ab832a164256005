#pragma once

#include "http_test_server.h"
#include "job_queue.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace bridge {
class Clock;
class HttpClient;
} // namespace bridge

namespace bridge::test {

// The server's side of the bridge API over a real job queue: session,
// printers, pull, acknowledgement and revoke, for the tokens it accepts.
// Serve it on loopback through an HttpTestServer (`handle` as its fallback)
// or in memory through `client`.
class FakeBridgeServer
{
public:
    using Request = HttpTestServer::Request;
    using Reply = HttpTestServer::Reply;

    struct Ack
    {
        qint64 id = 0;
        bool success = false;
        std::optional<QString> error;
        bool unreachable = false;
        int status = 0; // what the server answered
    };

    explicit FakeBridgeServer(const QString &token);

    Reply handle(const Request &request);
    // Answers from `handle` without sockets; delays and silence run on `clock`.
    std::shared_ptr<HttpClient> client(Clock &clock);

    // A session whose realtime block names this push server and auth endpoint.
    static QJsonObject sessionWith(const QString &pushHost, quint16 pushPort,
                                   const QString &authEndpoint, const QString &channel,
                                   bool isPrivate = true);
    // An `intercept` under which every request fails as a network failure would.
    static std::optional<Reply> unreachable(const Request &)
    {
        Reply reply;
        reply.status = 0;
        return reply;
    }
    // A printer record as the server lists it.
    static QJsonObject printer(qint64 id, const QString &ip);

    QJsonObject session;
    QJsonArray printers;
    std::optional<QJsonObject> poll; // added to the printers and pull answers
    QSet<QString> tokens;            // accepted X-Bridge-Token values
    // Consulted first; a reply it gives is sent instead (failures, delays).
    std::function<std::optional<Reply>(const Request &)> intercept;
    // How long a pull's answer takes; the jobs are claimed when it arrives.
    std::chrono::milliseconds pullDelay{0};
    // Changes each pulled job as it goes on the wire.
    std::function<void(QJsonObject &job)> editJob;

    JobQueue queue;
    QList<Request> requests;
    QList<Ack> acks;
    QList<QList<qint64>> pulls; // the printer ids each pull named
    int revokes = 0;
};

} // namespace bridge::test
