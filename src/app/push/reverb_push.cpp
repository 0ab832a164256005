#include "push/reverb_push.h"

#include "push/push_endpoint.h"

#include "platform/clock.h"
#include "platform/debug_log.h"
#include "async/detached.h"
#include "async/latch.h"
#include "platform/qt_http_client.h"
#include "server/api_wire.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

namespace bridge {

struct ReverbPush::Handshake : std::enable_shared_from_this<Handshake>
{
    Latch latch;
    bool done = false;
    bool result = false;

    // The waiting attempt resumes on a later turn of the event loop, never
    // inside one of the client's handlers, where its caller might destroy the
    // client. Not tied to the client: it resumes even when the client is gone.
    void complete(bool value)
    {
        if (done)
            return;
        done = true;
        result = value;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self = shared_from_this()] { self->latch.open(); },
            Qt::QueuedConnection);
    }
};

namespace {

// "0:00:15.000000": hours, minutes, seconds with six decimals.
QString formatDuration(std::chrono::milliseconds d)
{
    const qint64 ms = d.count();
    return QStringLiteral("%1:%2:%3.%4")
        .arg(ms / 3600000)
        .arg((ms / 60000) % 60, 2, 10, QLatin1Char('0'))
        .arg((ms / 1000) % 60, 2, 10, QLatin1Char('0'))
        .arg((ms % 1000) * 1000, 6, 10, QLatin1Char('0'));
}

// Deleted on a later turn: the close may finish inside one of the socket's
// own signal emissions.
void dropLater(std::unique_ptr<PushSocket> socket)
{
    socket.release()->deleteLater();
}

// Closes a socket that is no longer the current one and drops it, within the
// limit; a failure is logged after `failureLine`.
QCoro::Task<> closeAndDrop(Clock &clock, std::unique_ptr<PushSocket> socket, QString failureLine)
{
    try {
        auto closing = socket->close();
        co_await clock.withTimeout(std::move(closing), ReverbPush::closeLimit);
    } catch (...) {
        debugLog(failureLine.arg(describeError(std::current_exception())));
    }
    dropLater(std::move(socket));
}

} // namespace

ReverbPush::ReverbPush(Clock &clock, PushSocketFactory socketFactory,
                       std::shared_ptr<HttpClient> authClient, Jitter jitter, QObject *parent)
    : QObject(parent), m_clock(clock), m_jitter(std::move(jitter)),
      m_socketFactory(socketFactory ? std::move(socketFactory) : PushSocketFactory(openWebSocket)),
      m_authClient(authClient ? std::move(authClient) : std::make_shared<QtHttpClient>(clock))
{
}

ReverbPush::~ReverbPush()
{
    // Nothing may call back into an owner that is going away; a pending
    // attempt completes with false.
    m_stopped = true;
    m_onEvent = {};
    m_onConnectionChange = {};
    m_reconnectTimer.reset();
    m_heartbeatTimer.reset();
    m_handshakeTimer.reset();
    if (auto handshake = std::exchange(m_handshake, {}))
        handshake->complete(false);
    // The client may be destroyed inside one of its socket's signals.
    if (auto socket = takeSocket())
        dropLater(std::move(socket));
}

QUrl ReverbPush::urlFor(const RealtimeConfig &config)
{
    // The executable carries the version, not the library it loads.
    return PushEndpoint::check(config.serverUrl, config, QCoreApplication::applicationVersion())
        .url;
}

std::chrono::seconds ReverbPush::reconnectDelay(qint64 attempt)
{
    const qint64 n = std::clamp<qint64>(attempt, 0, 5);
    return std::chrono::seconds(std::clamp<qint64>(5LL << n, 5, 120));
}

QCoro::Task<bool> ReverbPush::connect(QString token, RealtimeConfig config,
                                      ConnectionCallback onConnectionChange, EventCallback onEvent)
{
    if (!config.isUsable()) {
        debugLog(QStringLiteral("[push] connect: unusable realtime config"));
        co_return false;
    }
    // Refused before any socket: a reconnect would only ask again.
    if (const PushEndpoint::Result endpoint =
            PushEndpoint::check(config.serverUrl, config, QCoreApplication::applicationVersion());
        !endpoint.accepted()) {
        debugLog(QStringLiteral("[push] connect refused: %1").arg(endpoint.refusal));
        co_return false;
    }
    const quint64 call = ++m_connectCount;
    QPointer<ReverbPush> self(this);
    co_await disconnect();
    if (!self || call != m_connectCount)
        co_return false; // destroyed, or a newer connect took over meanwhile
    m_stopped = false;
    m_config = std::move(config);
    m_token = std::move(token);
    m_onEvent = std::move(onEvent);
    m_onConnectionChange = std::move(onConnectionChange);
    co_return co_await open();
}

QCoro::Task<bool> ReverbPush::open()
{
    if (!m_config)
        co_return false;
    // An attempt still waiting ends here, so nothing of it can act later.
    completeHandshake(false);
    const QUrl url = urlFor(*m_config);
    auto handshake = std::make_shared<Handshake>();
    m_handshake = handshake;

    std::unique_ptr<PushSocket> socket;
    try {
        socket = m_socketFactory(url);
        if (!socket)
            throw std::runtime_error("no socket");
    } catch (...) {
        debugLog(QStringLiteral("[push] connect failed: %1")
                     .arg(describeError(std::current_exception())));
        if (markDisconnected())
            scheduleReconnect();
        co_return false;
    }
    installSocket(std::move(socket));
    m_handshakeTimer = m_clock.singleShot(handshakeTimeout, [this] { onHandshakeTimeout(); });
    // Nothing of `this` is touched after the wait: the client may be gone.
    co_await handshake->latch.wait();
    co_return handshake->result;
}

void ReverbPush::onHandshakeTimeout()
{
    debugLog(QStringLiteral("[push] handshake timed out after %1")
                 .arg(formatDuration(handshakeTimeout)));
    // The attempt is over: its socket goes, so a late confirmation cannot
    // revive it without a heartbeat.
    if (auto socket = takeSocket()) {
        startDetached(
            closeAndDrop(m_clock, std::move(socket), QStringLiteral("[push] close error: %1")),
            QStringLiteral("[push] close"));
    }
    if (markDisconnected())
        scheduleReconnect();
}

void ReverbPush::installSocket(std::unique_ptr<PushSocket> socket)
{
    // A socket being replaced is closed at once, so none of its frames,
    // errors or its end can reach the new connection.
    if (auto old = takeSocket()) {
        startDetached(
            closeAndDrop(m_clock, std::move(old), QStringLiteral("[push] close error: %1")),
            QStringLiteral("[push] close"));
    }
    ++m_generation;
    m_socket = std::move(socket);
    PushSocket *s = m_socket.get();
    QObject::connect(s, &PushSocket::textFrame, this,
                     [this, s](const QString &text) { onMessage(s, QJsonValue(text)); });
    QObject::connect(s, &PushSocket::binaryFrame, this,
                     [this, s] { onMessage(s, QJsonValue(QJsonValue::Undefined)); });
    QObject::connect(s, &PushSocket::failed, this,
                     [this, s](const QString &error) { onStreamError(s, error); });
    QObject::connect(s, &PushSocket::ended, this, [this, s] { onStreamEnd(s); });
}

std::unique_ptr<PushSocket> ReverbPush::takeSocket()
{
    if (m_socket)
        m_socket->disconnect(this);
    return std::move(m_socket);
}

void ReverbPush::onStreamError(PushSocket *socket, const QString &error)
{
    if (socket != m_socket.get())
        return;
    socket->disconnect(this); // the stream ends at its first error
    debugLog(QStringLiteral("[push] stream error: %1").arg(error));
    if (markDisconnected())
        scheduleReconnect();
}

void ReverbPush::onStreamEnd(PushSocket *socket)
{
    if (socket != m_socket.get())
        return;
    debugLog(QStringLiteral("[push] socket closed"));
    if (markDisconnected() && !m_stopped)
        scheduleReconnect();
}

bool ReverbPush::markDisconnected()
{
    const bool wasConnected = std::exchange(m_connected, false);
    m_subscribedChannels.clear();
    m_socketId.reset();
    m_heartbeatTimer.reset();
    ++m_generation;
    completeHandshake(false);
    return !wasConnected || reportConnection(false);
}

bool ReverbPush::reportConnection(bool connected)
{
    if (!m_onConnectionChange)
        return true;
    QPointer<ReverbPush> self(this);
    // A copy: the owner may destroy the client, and the callback with it.
    const ConnectionCallback callback = m_onConnectionChange;
    try {
        callback(connected);
    } catch (...) {
        debugLog(QStringLiteral("[push] connection handler threw: %1")
                     .arg(describeError(std::current_exception())));
    }
    return !self.isNull();
}

void ReverbPush::completeHandshake(bool connected)
{
    m_handshakeTimer.reset();
    if (auto handshake = std::exchange(m_handshake, {}))
        handshake->complete(connected);
}

void ReverbPush::scheduleReconnect()
{
    if (m_stopped || !m_config)
        return;
    m_reconnectTimer.reset();
    const std::chrono::milliseconds delay = m_jitter.spread(reconnectDelay(m_reconnectAttempt));
    ++m_reconnectAttempt;
    debugLog(QStringLiteral("[push] reconnect in %1s")
                 .arg(std::chrono::round<std::chrono::seconds>(delay).count()));
    m_stepPending = true;
    m_reconnectTimer = m_clock.singleShot(delay, [this] {
        m_stepPending = false;
        if (m_stopped || m_connected)
            return;
        debugLog(QStringLiteral("[push] reconnecting…"));
        reopen();
    });
}

void ReverbPush::reopen()
{
    // The ladder restarts when this attempt connects (promoteIfFullySubscribed).
    startDetached([](ReverbPush *push) -> QCoro::Task<> { co_await push->open(); }(this),
                  QStringLiteral("[push] reconnect"));
}

void ReverbPush::reconnectNow()
{
    if (!std::exchange(m_stepPending, false) || m_stopped || m_connected || !m_config)
        return;
    m_reconnectTimer.reset();
    debugLog(QStringLiteral("[push] the server answers again — reconnecting now"));
    reopen();
}

void ReverbPush::forceReconnect()
{
    if (!markDisconnected())
        return;
    if (auto socket = takeSocket()) {
        startDetached(closeAndDrop(m_clock, std::move(socket),
                                   QStringLiteral("[push] forceReconnect close error: %1")),
                      QStringLiteral("[push] close"));
    }
    scheduleReconnect();
}

void ReverbPush::failConnection(const QString &reason)
{
    debugLog(QStringLiteral("[push] failing connection: %1").arg(reason));
    forceReconnect();
}

void ReverbPush::startHeartbeat()
{
    m_heartbeatTimer.reset();
    m_lastFrameAt = m_clock.now();
    m_heartbeatTimer = m_clock.periodic(pingPeriod, [this] {
        if (m_lastFrameAt && m_lastFrameAt->msecsTo(m_clock.now()) > deadAfter.count()) {
            debugLog(QStringLiteral("[push] no frame for 75s — treating socket as dead"));
            forceReconnect();
            return;
        }
        send(QStringLiteral("pusher:ping"), wire::OrderedJson{});
    });
}

QCoro::Task<> ReverbPush::disconnect()
{
    m_stopped = true;
    m_reconnectAttempt = 0;
    m_stepPending = false;
    m_reconnectTimer.reset();
    m_heartbeatTimer.reset();
    if (!markDisconnected())
        co_return;
    std::unique_ptr<PushSocket> socket = takeSocket();
    m_onEvent = {};
    m_onConnectionChange = {};
    m_lastFrameAt.reset();
    m_config.reset();
    m_token.reset();
    if (!socket)
        co_return;
    Clock &clock = m_clock;
    try {
        auto closing = socket->close();
        if (!co_await clock.withTimeout(std::move(closing), closeLimit))
            throw std::runtime_error(
                QStringLiteral("timed out after %1").arg(formatDuration(closeLimit)).toStdString());
    } catch (...) {
        debugLog(QStringLiteral("[push] disconnect close error: %1")
                     .arg(describeError(std::current_exception())));
    }
    dropLater(std::move(socket));
}

} // namespace bridge
