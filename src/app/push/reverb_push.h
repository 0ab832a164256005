#pragma once

#include "app_export.h"
#include "models/bridge_session.h"
#include "platform/jitter.h"
#include "platform/push_socket.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QSet>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace bridge {

class Clock;
class ClockTimer;
class HttpClient;

// Keeps one live push connection (Pusher channels protocol 7) to the server
// named by a RealtimeConfig: subscribes every channel, keeps a heartbeat,
// and reconnects on a ladder of 5, 10, 20, 40, 80 and then 120 s, each step
// up to a tenth longer at random. Failures never reach the caller; they show
// as connection-state changes.
// The push client: named after the kind of server that speaks the protocol.
class APP_EXPORT ReverbPush : public QObject
{
    Q_OBJECT
public:
    using ConnectionCallback = std::function<void(bool connected)>;
    using EventCallback = std::function<void(RealtimePurpose purpose, const QJsonObject &payload)>;

    static constexpr std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(15)};
    static constexpr std::chrono::milliseconds pingPeriod{std::chrono::seconds(30)};
    static constexpr std::chrono::milliseconds deadAfter{std::chrono::seconds(75)};
    static constexpr std::chrono::milliseconds closeLimit{std::chrono::seconds(2)};
    static constexpr std::chrono::milliseconds authLimit{std::chrono::seconds(12)};

    // Without a factory, real WebSockets; without an HTTP client, one on `clock`.
    explicit ReverbPush(Clock &clock, PushSocketFactory socketFactory = {},
                        std::shared_ptr<HttpClient> authClient = {}, Jitter jitter = Jitter(),
                        QObject *parent = nullptr);
    ~ReverbPush() override;
    Q_DISABLE_COPY_MOVE(ReverbPush)

    // True when every channel was subscribed within the handshake time-out;
    // false too when a later connect or disconnect ended this one first. The
    // caller resumes on a later turn of the event loop, and the callbacks may
    // destroy the client.
    QCoro::Task<bool> connect(QString token, RealtimeConfig config,
                              ConnectionCallback onConnectionChange, EventCallback onEvent);
    // Ends the connection until the next connect; at most 2 s.
    QCoro::Task<> disconnect();
    // While waiting out a reconnection step, tries at once: the server is
    // known to answer again. Does nothing while connected, connecting or
    // disconnected.
    void reconnectNow();

    [[nodiscard]] bool isConnected() const { return m_connected; }
    [[nodiscard]] qint64 reconnectAttempt() const { return m_reconnectAttempt; }

    // The address PushEndpoint allows for `config` against its server;
    // empty when refused.
    [[nodiscard]] static QUrl urlFor(const RealtimeConfig &config);
    // 5 × 2^min(attempt, 5) seconds, within 5 and 120, before the random part.
    [[nodiscard]] static std::chrono::seconds reconnectDelay(qint64 attempt);
    // The payload of a frame's data: an object, or a string holding one; else empty.
    [[nodiscard]] static QJsonObject payload(const QJsonValue &data);

private:
    struct Handshake;

    // Connection lifecycle.
    QCoro::Task<bool> open();
    void onHandshakeTimeout();
    // Both return false when the owner destroyed the client in its callback.
    [[nodiscard]] bool markDisconnected();
    [[nodiscard]] bool reportConnection(bool connected);
    void scheduleReconnect();
    // Opens again, without waiting for the attempt.
    void reopen();
    void forceReconnect();
    void failConnection(const QString &reason);
    void startHeartbeat();
    void completeHandshake(bool connected);
    void installSocket(std::unique_ptr<PushSocket> socket);
    std::unique_ptr<PushSocket> takeSocket();
    void onStreamError(PushSocket *socket, const QString &error);
    void onStreamEnd(PushSocket *socket);

    // Protocol.
    // `frame` is the text of a text frame, undefined for any other frame.
    void onMessage(PushSocket *socket, const QJsonValue &frame);
    QCoro::Task<> subscribeAll();
    // None when refused, failed or unreadable; an endpoint off the server's
    // scheme, host and port is refused before anything is sent.
    QCoro::Task<std::optional<QString>> authorize(QString endpoint, QString serverUrl,
                                                  QString socketId, QString channel);
    void send(const QString &event, const QList<std::pair<QString, QJsonValue>> &data);
    void promoteIfFullySubscribed();
    [[nodiscard]] std::optional<RealtimePurpose>
    purposeForEvent(const QString &event, const std::optional<QString> &channel) const;

    Clock &m_clock;
    Jitter m_jitter;
    PushSocketFactory m_socketFactory;
    std::shared_ptr<HttpClient> m_authClient;
    std::unique_ptr<PushSocket> m_socket;
    std::unique_ptr<ClockTimer> m_heartbeatTimer;
    std::unique_ptr<ClockTimer> m_reconnectTimer;
    std::unique_ptr<ClockTimer> m_handshakeTimer;
    std::optional<RealtimeConfig> m_config;
    std::optional<QString> m_token;
    EventCallback m_onEvent;
    ConnectionCallback m_onConnectionChange;
    QSet<QString> m_subscribedChannels;
    std::optional<QString> m_socketId;
    bool m_connected = false;
    bool m_stopped = false;
    std::shared_ptr<Handshake> m_handshake;
    std::optional<QDateTime> m_lastFrameAt;
    qint64 m_reconnectAttempt = 0;
    // A reconnection step is being waited out.
    bool m_stepPending = false;
    // Counts connect calls, so one that waited on an earlier disconnect can
    // tell that a newer connect has taken over.
    quint64 m_connectCount = 0;
    // Moves on whenever the connection's state is reset or its socket
    // replaced, so work started for an earlier connection can tell.
    quint64 m_generation = 0;
};

} // namespace bridge
