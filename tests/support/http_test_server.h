#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QTcpServer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace bridge {
class Clock;
class ClockTimer;
} // namespace bridge

namespace bridge::test {

// A scripted HTTP/1.1 server on loopback that records every request it gets.
// Delays and trickling run on the given Clock, so a FakeClock drives them.
// With `tls` it speaks HTTPS, and records only what arrives encrypted.
class HttpTestServer : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query as sent
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        [[nodiscard]] QByteArray header(const QByteArray &name) const;
        [[nodiscard]] QByteArray path() const { return target.split('?').first(); }
    };

    struct Reply
    {
        int status = 200;
        QByteArray contentType = "application/json"; // empty: no Content-Type header
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        std::chrono::milliseconds delay{0};        // before anything is sent
        bool neverAnswer = false;                  // accept and read, answer nothing
        std::chrono::milliseconds trickleEvery{0}; // then one body byte per tick

        static Reply json(int status, QByteArray body);
        static Reply redirect(int status, const QByteArray &location);
    };
    using Handler = std::function<Reply(const Request &)>;

    explicit HttpTestServer(Clock &clock,
                            QHostAddress address = QHostAddress(QHostAddress::LocalHost),
                            quint16 port = 0, std::optional<QSslConfiguration> tls = {});
    ~HttpTestServer() override;

    [[nodiscard]] QString baseUrl() const;
    [[nodiscard]] quint16 port() const;

    // The reply for an exact path; requests to other paths get `fallback`.
    void on(const QByteArray &path, Reply reply);
    void setFallback(Handler handler);

    [[nodiscard]] const QList<Request> &requests() const { return m_requests; }
    [[nodiscard]] int connectionCount() const { return m_connections; }

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const Reply &reply);
    void sendHead(QTcpSocket *socket, const Reply &reply);

    Clock &m_clock;
    std::unique_ptr<QTcpServer> m_server;
    bool m_tls = false;
    QHash<QByteArray, Reply> m_routes;
    Handler m_fallback;
    QList<Request> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    std::map<QTcpSocket *, std::vector<std::unique_ptr<ClockTimer>>> m_timers;
    int m_connections = 0;
};

} // namespace bridge::test
