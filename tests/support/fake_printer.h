#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>

namespace bridge::test {

// A raw-port printer on a loopback address: records what each connection
// delivered and from which local address it came.
class FakePrinter : public QObject
{
    Q_OBJECT
public:
    explicit FakePrinter(QHostAddress address = QHostAddress(QHostAddress::LocalHost),
                         quint16 port = 0);

    [[nodiscard]] QString host() const { return m_server.serverAddress().toString(); }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }

    // Writes these bytes back whenever it receives some, as status-chatty printers do.
    void setTalkBack(QByteArray bytes) { m_talkBack = std::move(bytes); }
    // Resets the connection once this many bytes have arrived.
    void setResetAfter(qint64 bytes) { m_resetAfter = bytes; }
    // Stops reading, as a jammed printer does, so the sender's buffers fill.
    void setStalled(bool stalled) { m_stalled = stalled; }

    [[nodiscard]] int connections() const { return m_connections; }
    // What each connection delivered, once the client closed it.
    [[nodiscard]] const QList<QByteArray> &jobs() const { return m_jobs; }
    [[nodiscard]] const QList<QHostAddress> &peers() const { return m_peers; }

private:
    QTcpServer m_server;
    QByteArray m_talkBack;
    qint64 m_resetAfter = -1;
    bool m_stalled = false;
    int m_connections = 0;
    QList<QByteArray> m_jobs;
    QList<QHostAddress> m_peers;
};

// An address:port that accepts no connection and refuses none: every connect
// attempt hangs until the caller gives up. Loopback only.
class BlackHole
{
public:
    // Port 0 takes a free one; several holes may share a port on different addresses.
    explicit BlackHole(const QString &address = QStringLiteral("127.0.0.1"), quint16 port = 0);
    ~BlackHole();
    BlackHole(const BlackHole &) = delete;
    BlackHole &operator=(const BlackHole &) = delete;

    [[nodiscard]] const QString &host() const { return m_host; }
    [[nodiscard]] quint16 port() const { return m_port; }

private:
    QString m_host;
    quint16 m_port = 0;
    qintptr m_listener = -1;
    qintptr m_filler = -1;
};

// A loopback port on which nothing listens.
quint16 closedPort(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));

} // namespace bridge::test
