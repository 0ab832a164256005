/*
 * Reads raw bytes from each accepted socket into a per-socket buffer, cuts complete requests out
 * of it, records them and answers each from a route table or a fallback handler. A reply is
 * written as a head and then a body, at once or through timers on the given clock. Buffers and
 * timers are keyed by the socket pointer and go when that socket disconnects. Everything runs on
 * signals, so the thread that owns the server must run an event loop.
 */
#include "http_test_server.h"

#include "platform/clock.h"

#include <QSslServer>
#include <QPointer>
#include <QTcpSocket>

namespace bridge::test {

namespace {
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 422:
        return "Unprocessable Content";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}
} // namespace

// The first match wins and case is ignored, as HTTP header names require. A missing header and one
// with an empty value both give an empty array.
QByteArray HttpTestServer::Request::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpTestServer::Reply HttpTestServer::Reply::json(int status, QByteArray body)
{
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// The default JSON content type is cleared because there is no body; the head still says
// Content-Length: 0, so a client need not wait for one.
HttpTestServer::Reply HttpTestServer::Reply::redirect(int status, const QByteArray &location)
{
    Reply reply;
    reply.status = status;
    reply.contentType.clear();
    reply.headers.append({"Location", location});
    return reply;
}

HttpTestServer::HttpTestServer(Clock &clock, QHostAddress address, quint16 port,
                               std::optional<QSslConfiguration> tls)
    : m_clock(clock), m_tls(tls.has_value())
{
    m_fallback = [](const Request &) { return Reply::json(404, R"({"message":"Not found."})"); };
    if (tls) {
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(*tls);
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<QTcpServer>();
    }
    // Once a TLS handshake has completed; at once without TLS.
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this,
            &HttpTestServer::onNewConnection);
    // With port 0 the system picks a free port, which port() and baseUrl() then report. A port
    // already in use ends the whole test process here.
    if (!m_server->listen(address, port))
        qFatal("HttpTestServer cannot listen: %s", qPrintable(m_server->errorString()));
}

// Defined here since the header only forward-declares ClockTimer, and deleting the timers needs
// the full type.
HttpTestServer::~HttpTestServer()
{
    m_timers.clear();
}

QString HttpTestServer::baseUrl() const
{
    return QStringLiteral("%1://%2:%3")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"),
             m_server->serverAddress().toString())
        .arg(port());
}

quint16 HttpTestServer::port() const
{
    return m_server->serverPort();
}

void HttpTestServer::on(const QByteArray &path, Reply reply)
{
    m_routes.insert(path, std::move(reply));
}

void HttpTestServer::setFallback(Handler handler)
{
    m_fallback = std::move(handler);
}

void HttpTestServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        ++m_connections;
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // Without this clean-up a later socket at the same address would inherit half a request or
        // a running timer. The socket is still emitting its signal here, hence deleteLater.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            m_timers.erase(socket);
            socket->deleteLater();
        });
    }
}

void HttpTestServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // One read may hold part of a request or several. An incomplete one stays in the buffer for
    // the next readyRead; complete ones are answered in turn until no full head is left.
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed() takes
        // off.
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        Request request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        qsizetype contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
        }
        // The 4 is the blank line's "\r\n\r\n". For "POST /a HTTP/1.1", "Content-Length: 5" and
        // the body "hello", headEnd is 35 and total is 44. Without a Content-Length the body
        // counts as empty.
        const qsizetype total = headEnd + 4 + contentLength;
        if (buffer.size() < total)
            return;
        request.body = buffer.mid(headEnd + 4, contentLength);
        buffer.remove(0, total);
        // Recorded before the reply is chosen, so a fallback handler already finds this request in
        // requests(), and so does a test whose reply is delayed or withheld.
        m_requests.append(request);

        const auto route = m_routes.constFind(request.path());
        respond(socket, route != m_routes.constEnd() ? *route : m_fallback(request));
    }
}

void HttpTestServer::respond(QTcpSocket *socket, const Reply &reply)
{
    if (reply.neverAnswer)
        return;
    QPointer<QTcpSocket> guarded(socket);
    // Holds its own copy of the reply, as the caller's is gone by the time a delayed start runs.
    // The QPointer turns null if the socket is deleted meanwhile.
    auto start = [this, guarded, reply] {
        if (!guarded)
            return;
        sendHead(guarded, reply);
        if (reply.trickleEvery.count() <= 0) {
            guarded->write(reply.body);
            return;
        }
        auto sent = std::make_shared<qsizetype>(0);
        // The head has already announced the full body size, so the client keeps waiting for the
        // rest. With a 3-byte body and a 100 ms tick, the bytes follow at 100, 200 and 300 ms;
        // later ticks write nothing.
        m_timers[guarded].push_back(m_clock.periodic(reply.trickleEvery, [guarded, reply, sent] {
            if (guarded && *sent < reply.body.size())
                guarded->write(reply.body.mid((*sent)++, 1));
        }));
    };
    if (reply.delay.count() > 0)
        m_timers[socket].push_back(m_clock.singleShot(reply.delay, start));
    else
        start();
}

void HttpTestServer::sendHead(QTcpSocket *socket, const Reply &reply)
{
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    if (!reply.contentType.isEmpty())
        head += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto &[name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    // HTTP forbids Content-Length on a 204.
    if (reply.status != 204)
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += "\r\n";
    socket->write(head);
}

} // namespace bridge::test
