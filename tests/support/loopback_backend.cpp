/*
 * Joins a bridge API, a push server and an HTTP server into one backend. HTTP requests go through
 * handle(), which signs channel authorisations itself and passes other paths to the bridge API. A
 * job reaches a client in two steps: the push event tells it something is queued, and the job
 * itself waits in the queue.
 */
#include "loopback_backend.h"

#include "platform/clock.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

namespace bridge::test {

LoopbackBackend::LoopbackBackend(const QString &token, quint16 httpPort, quint16 pushPort,
                                 const std::optional<QSslConfiguration> &tls)
    : bridge(token), push(QStringLiteral("app-key"), "app-secret", pushPort, tls),
      http(Clock::system(), QHostAddress(QHostAddress::LocalHost), httpPort, tls)
{
    http.setFallback([this](const HttpTestServer::Request &request) { return handle(request); });
    // The session names the push server's host and port and this server's URL, so it can be built
    // only once both servers exist and their ports are known.
    bridge.session =
        FakeBridgeServer::sessionWith(push.host(), push.port(), serverUrl() + "/broadcasting/auth",
                                      QString::fromLatin1(channel), true);
    if (tls) {
        // value() returns a copy, so the changed object has to be inserted back into the session.
        QJsonObject realtime = bridge.session.value("realtime").toObject();
        realtime.insert("scheme", "https");
        bridge.session.insert("realtime", realtime);
    }
}

HttpTestServer::Reply LoopbackBackend::handle(const HttpTestServer::Request &request)
{
    if (request.path() != "/broadcasting/auth")
        return bridge.handle(request);
    // The token must be one the bridge API knows; otherwise the answer is 403 and nothing is
    // signed.
    if (!bridge.tokens.contains(QString::fromUtf8(request.header("X-Bridge-Token"))))
        return HttpTestServer::Reply::json(403, R"({"message":"Unauthenticated."})");
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString signature =
        push.sign(body.value("socket_id").toString(), body.value("channel_name").toString());
    return HttpTestServer::Reply::json(
        200, QJsonDocument(QJsonObject{{"auth", signature}}).toJson(QJsonDocument::Compact));
}

qint64 LoopbackBackend::queueAndAnnounce(qint64 printerId, const QString &ip,
                                         const QByteArray &bytes)
{
    // Queued before the announcement, so a client that pulls as soon as the event arrives finds
    // the job.
    const qint64 id = bridge.queue.add(printerId, ip, bytes);
    announce();
    return id;
}

bool LoopbackBackend::writePairing(const QString &configHome, const QString &token) const
{
    const QDir folder(configHome + QStringLiteral("/Quorvelin/Bridge"));
    QFile settings(folder.filePath(QStringLiteral("settings.json")));
    // The folder is made first, since opening a file for writing does not create its parent
    // folders.
    if (!folder.mkpath(QStringLiteral(".")) || !settings.open(QIODevice::WriteOnly))
        return false;
    const QByteArray json =
        QJsonDocument(QJsonObject{{"server_url", serverUrl()}, {"bridge_token", token}}).toJson();
    return settings.write(json) == json.size();
}

void LoopbackBackend::announce()
{
    // Sent on "private-orders.5" with an empty object as data: the event carries no job details.
    push.trigger(QStringLiteral("private-") + QLatin1String(channel), QLatin1String(event), "{}");
}

} // namespace bridge::test
