/*
 * Runs an HTTP CONNECT proxy on the loopback address for tests and records what clients asked of
 * it. Each accepted client gets a Tunnel that collects the request head, connects upstream, then
 * copies bytes both ways until either side closes. Socket signals drive every step, and the
 * connecting and piping flags tell the shared read handler which stage a tunnel is in. Request
 * lines and credentials are recorded even for refused requests, tunnels only once upstream has
 * connected.
 */
#include "connect_proxy.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>

namespace bridge::test {

namespace {

constexpr qsizetype maxHeadBytes = 16 * 1024;

} // namespace

struct ConnectProxy::Tunnel
{
    // Becomes null when the socket is deleted, hence the checks in the upstream handlers.
    QPointer<QTcpSocket> client;
    std::unique_ptr<QTcpSocket> upstream;
    QByteArray head;
    bool connecting = false; // what the client sends meanwhile waits in its socket
    bool piping = false;
};

ConnectProxy::ConnectProxy()
{
    m_server.setProxy(QNetworkProxy::NoProxy);
    // No port is given, so the system picks a free one, which url() reports.
    if (!m_server.listen(QHostAddress(QHostAddress::LocalHost)))
        qFatal("the test proxy cannot listen: %s", qPrintable(m_server.errorString()));
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections.
        while (QTcpSocket *client = m_server.nextPendingConnection())
            accept(client);
    });
}

ConnectProxy::~ConnectProxy()
{
    for (const auto &tunnel : m_open) {
        if (tunnel->upstream) {
            // Signals are cut first, because abort() can emit disconnected and run a handler on a
            // tunnel being torn down.
            tunnel->upstream->disconnect();
            tunnel->upstream->abort();
        }
        if (tunnel->client) {
            tunnel->client->disconnect();
            tunnel->client->abort();
        }
    }
}

QString ConnectProxy::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void ConnectProxy::requireCredentials(const QByteArray &user, const QByteArray &password)
{
    // User "a" with password "b" gives "Basic YTpi", compared whole with the client's header
    // value.
    m_expectedAuthorization = "Basic " + (user + ':' + password).toBase64();
}

void ConnectProxy::accept(QTcpSocket *client)
{
    auto owned = std::make_unique<Tunnel>();
    Tunnel &tunnel = *owned;
    tunnel.client = client;
    // The handlers below hold a reference to the Tunnel; it lives on the heap, so its address
    // survives growth of m_open.
    m_open.push_back(std::move(owned));
    connect(client, &QTcpSocket::readyRead, this, [this, &tunnel] {
        if (tunnel.connecting)
            return;
        if (!tunnel.piping) {
            readHead(tunnel);
        } else if (tunnel.upstream) {
            tunnel.upstream->write(tunnel.client->readAll());
        }
    });
    connect(client, &QTcpSocket::disconnected, this, [&tunnel] {
        if (tunnel.upstream)
            tunnel.upstream->disconnectFromHost();
    });
}

void ConnectProxy::refuse(Tunnel &tunnel, const QByteArray &statusAndHeaders)
{
    tunnel.client->write("HTTP/1.1 " + statusAndHeaders +
                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
    // Closes only after the pending reply is written; abort() would drop it.
    tunnel.client->disconnectFromHost();
}

void ConnectProxy::readHead(Tunnel &tunnel)
{
    tunnel.head += tunnel.client->readAll();
    // The head may arrive in pieces, so it gathers in tunnel.head until the blank line appears.
    const qsizetype end = tunnel.head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (tunnel.head.size() > maxHeadBytes)
            refuse(tunnel, "431 Request Header Fields Too Large\r\n");
        return;
    }
    const QList<QByteArray> lines = tunnel.head.left(end).split('\n');
    const QByteArray requestLine = lines.first().trimmed();
    m_requestLines.append(QString::fromLatin1(requestLine));
    QByteArray authorization;
    for (const QByteArray &line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 &&
            line.left(colon).trimmed().compare("Proxy-Authorization", Qt::CaseInsensitive) == 0) {
            authorization = line.mid(colon + 1).trimmed();
            m_authorizations.append(authorization);
        }
    }
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() != 3 || parts[0] != "CONNECT")
        return refuse(tunnel, "405 Method Not Allowed\r\n");
    if (m_expectedAuthorization && authorization != *m_expectedAuthorization)
        return refuse(tunnel, "407 Proxy Authentication Required\r\n"
                              "Proxy-Authenticate: Basic realm=\"test\"\r\n");

    const QByteArray target = parts[1];
    // The last colon splits off the port: "[::1]:443" gives "[::1]" and 443, and the brackets are
    // then stripped.
    const qsizetype colon = target.lastIndexOf(':');
    QByteArray host = target.left(colon);
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    bool portOk = false;
    const quint16 targetPort = target.mid(colon + 1).toUShort(&portOk);
    // Only literal addresses parse, with no name lookup, so "localhost" yields a null address and
    // gets 403.
    const QHostAddress address(QString::fromLatin1(host));
    // Nothing leaves this computer, whatever a client asks for.
    if (colon < 0 || !portOk || !address.isLoopback())
        return refuse(tunnel, "403 Forbidden\r\n");

    // Bytes sent right behind the head already belong to the tunnel; the 4 skips the blank line's
    // "\r\n\r\n".
    const QByteArray early = tunnel.head.mid(end + 4);
    tunnel.head.clear();
    tunnel.upstream = std::make_unique<QTcpSocket>();
    QTcpSocket *upstream = tunnel.upstream.get();
    // An application-wide proxy pointing here would otherwise lead the connection back into this
    // one.
    upstream->setProxy(QNetworkProxy::NoProxy);
    connect(upstream, &QTcpSocket::connected, this, [this, &tunnel, upstream, early, target] {
        m_tunnels.append(QString::fromLatin1(target));
        tunnel.connecting = false;
        tunnel.piping = true;
        tunnel.client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        // Early bytes go first, then those that waited in the socket, which keeps the client's
        // order; no new readyRead is due for bytes that already arrived.
        upstream->write(early);
        if (tunnel.client->bytesAvailable() > 0)
            upstream->write(tunnel.client->readAll());
    });
    connect(upstream, &QTcpSocket::readyRead, this, [&tunnel, upstream] {
        if (tunnel.client)
            tunnel.client->write(upstream->readAll());
    });
    connect(upstream, &QTcpSocket::errorOccurred, this, [&tunnel] {
        // Once piping, a 502 would land inside the tunnelled data, so later errors send no reply.
        if (!tunnel.piping && tunnel.client) {
            tunnel.connecting = false;
            refuse(tunnel, "502 Bad Gateway\r\n");
        }
    });
    connect(upstream, &QTcpSocket::disconnected, this, [&tunnel] {
        if (tunnel.client)
            tunnel.client->disconnectFromHost();
    });
    // Set before connecting, so client data arriving meanwhile is not read as another head.
    tunnel.connecting = true;
    upstream->connectToHost(address, targetPort);
}

} // namespace bridge::test
