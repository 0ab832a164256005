// The frames of the push protocol: dispatch, channel subscription and authorisation.
#include "push/reverb_push.h"

#include "models/json_fields.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "async/detached.h"
#include "platform/http_client.h"
#include "platform/url_origin.h"
#include "server/api_wire.h"

#include <QJsonDocument>
#include <QPointer>

namespace bridge {

namespace {

// A missing field or a value of another type gives none; an empty string passes through, so
// callers that need text must check for it.
std::optional<QString> stringOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    return std::nullopt;
}

} // namespace

QJsonObject ReverbPush::payload(const QJsonValue &data)
{
    // The protocol often carries data as JSON text inside the JSON frame, so both forms are
    // accepted. Text that does not parse, or that holds an array, gives an empty object, and
    // callers then see missing fields instead of an error.
    if (data.isObject())
        return data.toObject();
    if (data.isString() && !data.toString().isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(data.toString().toUtf8());
        if (doc.isObject())
            return doc.object();
    }
    return {};
}

void ReverbPush::onMessage(PushSocket *socket, const QJsonValue &frame)
{
    if (socket != m_socket.get())
        return;
    m_lastFrameAt = m_clock.now(); // any frame is a sign of life
    // Binary frames arrive as undefined and stop here, after they have already pushed back the
    // heartbeat's 75 s limit.
    if (!frame.isString())
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(frame.toString().toUtf8());
    if (!doc.isObject())
        return;
    const QJsonObject message = doc.object();
    const std::optional<QString> event = stringOf(message.value(QStringLiteral("event")));
    if (!event)
        return;
    const QJsonObject data = payload(message.value(QStringLiteral("data")));

    if (*event == QLatin1String("pusher:connection_established")) {
        // May end up empty; subscribeAll checks it and fails the connection in that case.
        m_socketId = stringOf(data.value(QStringLiteral("socket_id")));
        startHeartbeat();
        debugLog(QStringLiteral("[push] socket open (socket_id=%1) — subscribing")
                     .arg(m_socketId.value_or(QStringLiteral("null"))));
        // Runs detached because this handler cannot wait for the authorisation requests. The
        // client counts as connected only later, when the confirmations arrive.
        startDetached(subscribeAll(), QStringLiteral("[push] subscribe"));
    } else if (*event == QLatin1String("pusher_internal:subscription_succeeded") ||
               *event == QLatin1String("pusher:subscription_succeeded")) {
        const std::optional<QString> channel = stringOf(message.value(QStringLiteral("channel")));
        if (!channel)
            return;
        // A set, so a repeated confirmation of one channel cannot stand in for another.
        m_subscribedChannels.insert(*channel);
        debugLog(QStringLiteral("[push] subscribed to %1").arg(*channel));
        promoteIfFullySubscribed();
    } else if (*event == QLatin1String("pusher:pong")) {
        // Only a sign of life.
    } else if (*event == QLatin1String("pusher:error") ||
               *event == QLatin1String("pusher_internal:subscription_error") ||
               *event == QLatin1String("pusher:subscription_error")) {
        // Taken from the raw field, because payload would turn an error sent as plain text into an
        // empty object.
        const QString raw = json::text(message.value(QStringLiteral("data")));
        debugLog(QStringLiteral("[push] server error: %1").arg(raw));
        // This can call the owner, who may destroy the client, so nothing may follow it in this
        // branch.
        failConnection(QStringLiteral("server error: %1").arg(raw));
    } else {
        const auto purpose =
            purposeForEvent(*event, stringOf(message.value(QStringLiteral("channel"))));
        if (!purpose || !m_onEvent)
            return;
        // A copy, and nothing of `this` after the call: the owner may destroy the client.
        const EventCallback callback = m_onEvent;
        // The handler runs inside a signal of the socket, and an exception must not travel through
        // Qt's signal delivery.
        try {
            callback(*purpose, data);
        } catch (const std::exception &e) {
            debugLog(
                QStringLiteral("[push] event handler threw: %1").arg(QString::fromUtf8(e.what())));
        } catch (...) {
            debugLog(QStringLiteral("[push] event handler threw: unknown error"));
        }
    }
}

// Sends one subscribe frame per channel, in configured order, and fetches a signature first for
// each private one. It does not wait for confirmations; onMessage collects those.
QCoro::Task<> ReverbPush::subscribeAll()
{
    if (!m_config)
        co_return;
    if (!m_socketId || m_socketId->isEmpty()) {
        failConnection(QStringLiteral("connection_established carried no socket_id"));
        co_return;
    }
    // The pass works on the connection it began with; once that is gone it
    // stops, so nothing of it lands on a newer connection.
    const quint64 generation = m_generation;
    // Copies, because a disconnect during one of the waits below clears the members.
    const RealtimeConfig config = *m_config;
    const QString socketId = *m_socketId;
    QPointer<ReverbPush> self(this);
    for (const RealtimeChannel &channel : config.channels) {
        const QString name = channel.fullName();
        wire::OrderedJson data{{QStringLiteral("channel"), name}};
        if (channel.isPrivate) {
            auto authorising = authorize(config.authEndpoint, config.serverUrl, socketId, name);
            const std::optional<QString> auth = co_await std::move(authorising);
            // The pointer is tested first, since reading m_generation needs a living client. If
            // the pass began at generation 4 and the connection dropped during the wait, the
            // member is now at least 5 and the pass ends.
            if (!self || generation != m_generation)
                co_return;
            if (!auth) {
                // One refused channel fails the whole connection, because promotion needs all of
                // them; the reconnect ladder then tries again.
                failConnection(QStringLiteral("auth failed for %1").arg(name));
                co_return;
            }
            data.append({QStringLiteral("auth"), *auth});
        }
        send(QStringLiteral("pusher:subscribe"), data);
    }
}

QCoro::Task<std::optional<QString>> ReverbPush::authorize(QString endpoint, QString serverUrl,
                                                          QString socketId, QString channel)
{
    if (endpoint.isEmpty())
        co_return std::nullopt;
    try {
        HttpRequest request;
        request.method = HttpRequest::Method::post;
        request.url = QUrl(endpoint, QUrl::StrictMode);
        // A relative endpoint such as /auth has neither scheme nor host and is refused here; the
        // throw lands in this function's own catch, which logs it and gives none.
        if (!request.url.isValid() || request.url.scheme().isEmpty() ||
            request.url.host().isEmpty())
            throw std::runtime_error("the auth endpoint is not a URL");
        // The session names the endpoint; the token is for the server alone.
        if (!isSameOrigin(request.url, QUrl(serverUrl, QUrl::StrictMode))) {
            // Path, query, fragment and user info are stripped, so only the origin of the endpoint
            // reaches the log.
            debugLog(QStringLiteral("[push] auth for %1 refused: the endpoint %2 is not on "
                                    "the server's scheme, host and port")
                         .arg(channel, request.url.toDisplayString(
                                           QUrl::RemoveUserInfo | QUrl::RemovePath |
                                           QUrl::RemoveQuery | QUrl::RemoveFragment)));
            co_return std::nullopt;
        }
        // The token is read before the wait, while the client is certain to exist.
        wire::setTokenHeaders(request, m_token.value_or(QString()));
        request.body = wire::encodeObject(
            {{QStringLiteral("socket_id"), socketId}, {QStringLiteral("channel_name"), channel}});
        std::shared_ptr<HttpClient> client = m_authClient; // `this` is not used after the wait
        // The 12 s limit is for one channel, and channels run one after another: two answers of 8
        // s each make 16 s, so the 15 s handshake time-out ends the attempt first.
        auto sending = client->send(std::move(request), authLimit);
        const HttpResponse response = co_await std::move(sending);
        // Any status outside 200 to 299 is a refusal, redirects included.
        if (response.status < 200 || response.status > 299) {
            debugLog(QStringLiteral("[push] auth for %1 failed: HTTP %2")
                         .arg(channel)
                         .arg(response.status));
            co_return std::nullopt;
        }
        QJsonParseError error{};
        const QJsonDocument doc =
            QJsonDocument::fromJson(wire::bodyText(response).toUtf8(), &error);
        if (error.error != QJsonParseError::NoError)
            throw std::runtime_error("the answer is not JSON: " +
                                     error.errorString().toStdString());
        const std::optional<QString> auth = stringOf(doc.object().value(QStringLiteral("auth")));
        // An answer without a usable signature gives none without a log line here; subscribeAll
        // logs the failed channel.
        if (!doc.isObject() || !auth || auth->isEmpty())
            co_return std::nullopt;
        QString signature = *auth;
        co_return signature;
    } catch (const std::exception &e) {
        debugLog(QStringLiteral("[push] auth for %1 threw: %2")
                     .arg(channel, QString::fromUtf8(e.what())));
        co_return std::nullopt;
    }
}

void ReverbPush::send(const QString &event, const wire::OrderedJson &data)
{
    // Without a socket the frame is dropped, not queued; a new connection subscribes afresh.
    if (!m_socket)
        return;
    const QByteArray frame =
        "{\"event\":" + wire::encodeValue(event) + ",\"data\":" + wire::encodeObject(data) + '}';
    // A failed send is only logged. If it was a subscribe frame, its confirmation stays away and
    // the handshake time-out ends the attempt.
    try {
        m_socket->send(QString::fromUtf8(frame));
    } catch (const std::exception &e) {
        debugLog(QStringLiteral("[push] send error: %1").arg(QString::fromUtf8(e.what())));
    }
}

// Called after each confirmation. With channels A and B, the first call after A returns at B, and
// the one after B promotes. The report to the owner comes last because the owner may destroy the
// client in it.
void ReverbPush::promoteIfFullySubscribed()
{
    // Once connected, a late or repeated confirmation must not report the connection again.
    if (!m_config || m_connected)
        return;
    for (const RealtimeChannel &channel : m_config->channels) {
        if (!m_subscribedChannels.contains(channel.fullName()))
            return;
    }
    // Set before the report, so an owner that asks isConnected in its callback gets true.
    m_connected = true;
    // The ladder restarts only here, not when the socket opens, so a server that accepts sockets
    // but refuses channels still meets growing delays of 5, 10, 20 s.
    m_reconnectAttempt = 0;
    // The waiting attempt resumes on a later turn, so the owner still hears
    // of the connection first.
    completeHandshake(true);
    (void)reportConnection(true);
}

std::optional<RealtimePurpose>
ReverbPush::purposeForEvent(const QString &event, const std::optional<QString> &channel) const
{
    if (!m_config)
        return std::nullopt;
    // The first match in configured order wins. A frame that names no channel is matched by event
    // alone, so if two channels share an event name, it gets the purpose of the earlier one.
    for (const RealtimeChannel &c : m_config->channels) {
        if (c.event == event && (!channel || c.fullName() == *channel))
            return c.purpose;
    }
    return std::nullopt;
}

} // namespace bridge
