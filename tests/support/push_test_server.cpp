/*
 * Runs a loopback WebSocket server that plays the server's side of the Pusher protocol for tests.
 * A new connection becomes a heap-held Client record whose address the socket's handlers capture.
 * Incoming text goes to onMessage, which fills that client's channel set, and trigger later reads
 * the set to pick its receivers. JSON messages leave through sendFrame. The work hangs on Qt
 * signals, so the event loop must turn before a connection or subscription shows up here.
 */
#include "push_test_server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QWebSocket>

namespace bridge::test {

PushTestServer::PushTestServer(QString key, QByteArray secret, quint16 port,
                               std::optional<QSslConfiguration> tls)
    : m_key(std::move(key)), m_secret(std::move(secret)),
      m_server(QStringLiteral("push-test"),
               tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode)
{
    // The secure mode is fixed when the server object is constructed, but its certificate settings
    // go in separately and must be there before listening starts.
    if (tls)
        m_server.setSslConfiguration(*tls);
    connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
        // Takes connections until the queue gives null, since several may be waiting.
        while (QWebSocket *socket = m_server.nextPendingConnection()) {
            ++m_connections;
            // Zero means no size was chosen, so Qt's default stays.
            if (m_frameSize)
                socket->setOutgoingFrameSize(m_frameSize);
            m_lastPath = socket->requestUrl().path() + '?' + socket->requestUrl().query();
            // The counter has already gone up, so the first client gets the id "1001.42".
            auto client = std::make_unique<Client>(
                Client{socket, QStringLiteral("%1.%2").arg(1000 + m_connections).arg(42), {}});
            // This address stays good when the vector grows, because only the unique_ptr moves,
            // not the Client.
            Client *c = client.get();
            m_sockets.push_back(std::move(client));
            connect(socket, &QWebSocket::textMessageReceived, this,
                    [this, c](const QString &text) { onMessage(*c, text); });
            connect(socket, &QWebSocket::disconnected, this, [this, c] {
                // The socket is the sender of this signal, so its deletion waits for the event
                // loop. The erase comes last because it frees `c`.
                c->socket->deleteLater();
                std::erase_if(m_sockets, [c](const auto &p) { return p.get() == c; });
            });
            sendFrame(socket, "pusher:connection_established",
                      QString::fromUtf8(QJsonDocument(QJsonObject{{"socket_id", c->socketId},
                                                                  {"activity_timeout", 30}})
                                            .toJson(QJsonDocument::Compact)));
        }
    });
    // Port 0 lets the system pick a free one, which port() then reports.
    if (!m_server.listen(QHostAddress::LocalHost, port))
        qFatal("PushTestServer cannot listen");
}

PushTestServer::~PushTestServer()
{
    for (auto &client : m_sockets) {
        // Aborting can emit disconnected, whose handler would erase from the vector this loop is
        // walking.
        client->socket->disconnect(this);
        client->socket->abort();
        delete client->socket;
    }
}

QString PushTestServer::sign(const QString &socketId, const QString &channel) const
{
    const QByteArray mac = QMessageAuthenticationCode::hash((socketId + ':' + channel).toUtf8(),
                                                            m_secret, QCryptographicHash::Sha256);
    return m_key + ':' + QString::fromLatin1(mac.toHex());
}

void PushTestServer::onMessage(Client &client, const QString &text)
{
    // Text that is not a JSON object gives an empty one, so no event matches and it is ignored.
    const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString event = frame.value("event").toString();
    const QJsonObject data = frame.value("data").toObject();
    if (event == "pusher:ping") {
        sendFrame(client.socket, "pusher:pong", "{}");
    } else if (event == "pusher:subscribe") {
        const QString channel = data.value("channel").toString();
        // Only names with this prefix need a signature.
        const bool isPrivate = channel.startsWith("private-");
        if (isPrivate && data.value("auth").toString() != sign(client.socketId, channel)) {
            m_rejected << channel;
            sendFrame(client.socket, "pusher:subscription_error",
                      R"({"type":"AuthError","error":"Invalid signature","status":401})", channel);
            return;
        }
        client.channels.insert(channel);
        // A repeated subscription is logged again, though the set holds it once.
        m_subscribedLog << channel;
        sendFrame(client.socket, "pusher_internal:subscription_succeeded", "{}", channel);
    }
}

void PushTestServer::sendFrame(QWebSocket *socket, const QString &event, const QString &data,
                               const QString &channel)
{
    // `data` travels as a string that itself holds JSON, so it is encoded twice.
    QJsonObject frame{{"event", event}, {"data", data}};
    if (!channel.isEmpty())
        frame.insert("channel", channel);
    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

void PushTestServer::trigger(const QString &channel, const QString &event,
                             const QByteArray &dataJson)
{
    for (const auto &client : m_sockets) {
        if (client->channels.contains(channel))
            sendFrame(client->socket, event, QString::fromUtf8(dataJson), channel);
    }
}

void PushTestServer::setOutgoingFrameSize(quint64 bytes)
{
    // Kept for later connections, then applied to the open ones.
    m_frameSize = bytes;
    for (QWebSocket *socket : openSockets())
        socket->setOutgoingFrameSize(bytes);
}

QList<QWebSocket *> PushTestServer::openSockets() const
{
    // Ending a socket may remove it from the list at once: walk a copy.
    QList<QWebSocket *> sockets;
    for (const auto &client : m_sockets)
        sockets.append(client->socket);
    return sockets;
}

void PushTestServer::dropAll()
{
    for (QWebSocket *socket : openSockets())
        socket->abort();
}

void PushTestServer::closeAll()
{
    for (QWebSocket *socket : openSockets())
        socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("server restart"));
}

} // namespace bridge::test
