#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QSslConfiguration>
#include <QWebSocketServer>

#include <memory>
#include <optional>

class QWebSocket;

namespace bridge::test {

// A loopback push server speaking Pusher channels protocol 7. It gives each
// socket an id, answers pings, and confirms a private channel only when its
// `auth` is "{key}:{HMAC-SHA256(secret, socket_id:channel)}" in hex, as a
// real server checks it.
class PushTestServer : public QObject
{
    Q_OBJECT
public:
    // With `tls` it is a WSS server.
    PushTestServer(QString key, QByteArray secret, quint16 port = 0,
                   std::optional<QSslConfiguration> tls = {});
    ~PushTestServer() override;

    [[nodiscard]] QString host() const { return QStringLiteral("127.0.0.1"); }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }

    // The signature a client must present for `channel` on `socketId`.
    [[nodiscard]] QString sign(const QString &socketId, const QString &channel) const;

    // Sends an event to every socket subscribed to `channel`.
    void trigger(const QString &channel, const QString &event, const QByteArray &dataJson);
    // Splits what it sends into frames of at most `bytes` (Qt's default: 512 KiB).
    void setOutgoingFrameSize(quint64 bytes);
    // Drops every open socket without a close handshake.
    void dropAll();
    // Closes every open socket with a close frame.
    void closeAll();

    [[nodiscard]] int connectionCount() const { return m_connections; }
    [[nodiscard]] const QStringList &subscribed() const { return m_subscribedLog; }
    [[nodiscard]] const QStringList &rejected() const { return m_rejected; }
    [[nodiscard]] QString lastPath() const { return m_lastPath; }

private:
    struct Client
    {
        QWebSocket *socket;
        QString socketId;
        QSet<QString> channels;
    };

    [[nodiscard]] QList<QWebSocket *> openSockets() const;
    void onMessage(Client &client, const QString &text);
    static void sendFrame(QWebSocket *socket, const QString &event, const QString &data,
                          const QString &channel = {});

    QString m_key;
    QByteArray m_secret;
    QWebSocketServer m_server;
    std::vector<std::unique_ptr<Client>> m_sockets;
    int m_connections = 0;
    quint64 m_frameSize = 0;
    QStringList m_subscribedLog;
    QStringList m_rejected;
    QString m_lastPath;
};

} // namespace bridge::test
