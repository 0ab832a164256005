#pragma once

#include "fake_bridge_server.h"
#include "http_test_server.h"
#include "push_test_server.h"

namespace bridge::test {

// The web application's server on loopback: the bridge API over a real job
// queue, a push server that signs private channels as a real one does, and
// the channel authorisation endpoint. Each queued job can be announced on
// the bridge's private channel.
class LoopbackBackend
{
public:
    static constexpr auto channel = "orders.5";
    static constexpr auto event = "job.queued";

    // With `tls`, HTTPS and WSS with that certificate.
    explicit LoopbackBackend(const QString &token, quint16 httpPort = 0, quint16 pushPort = 0,
                             const std::optional<QSslConfiguration> &tls = {});

    [[nodiscard]] QString serverUrl() const { return http.baseUrl(); }
    // The bridge API and the channel authorisation endpoint; the server's
    // fallback until replaced.
    HttpTestServer::Reply handle(const HttpTestServer::Request &request);
    // Queues a job and announces it on the push channel.
    qint64 queueAndAnnounce(qint64 printerId, const QString &ip, const QByteArray &bytes);
    void announce();
    // Stores a pairing with this server in `configHome` (an XDG_CONFIG_HOME),
    // as a bridge that paired with it would have; false when it cannot.
    bool writePairing(const QString &configHome, const QString &token) const;

    FakeBridgeServer bridge;
    PushTestServer push;
    HttpTestServer http;
};

} // namespace bridge::test
