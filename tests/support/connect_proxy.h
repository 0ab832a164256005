#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

#include <memory>
#include <optional>
#include <vector>

namespace bridge::test {

// An HTTP proxy on loopback that serves CONNECT only, and only to loopback
// addresses: it opens the target, answers 200 and pipes bytes both ways. It
// records every request line and Proxy-Authorization header it got. Asked
// for credentials, it answers 407 (Basic) to a request without them and
// closes, as a proxy that wants a new connection for the next try does.
class ConnectProxy : public QObject
{
    Q_OBJECT
public:
    ConnectProxy();
    ~ConnectProxy() override;

    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    // http://127.0.0.1:port
    [[nodiscard]] QString url() const;

    void requireCredentials(const QByteArray &user, const QByteArray &password);

    // "CONNECT 127.0.0.1:8443 HTTP/1.1", served or refused, in order.
    [[nodiscard]] const QStringList &requestLines() const { return m_requestLines; }
    // The host:port of each tunnel it opened.
    [[nodiscard]] const QStringList &tunnels() const { return m_tunnels; }
    [[nodiscard]] const QList<QByteArray> &authorizations() const { return m_authorizations; }

private:
    struct Tunnel;
    void accept(QTcpSocket *client);
    void readHead(Tunnel &tunnel);
    static void refuse(Tunnel &tunnel, const QByteArray &statusAndHeaders);

    QTcpServer m_server;
    std::optional<QByteArray> m_expectedAuthorization;
    QStringList m_requestLines;
    QStringList m_tunnels;
    QList<QByteArray> m_authorizations;
    std::vector<std::unique_ptr<Tunnel>> m_open;
};

} // namespace bridge::test
