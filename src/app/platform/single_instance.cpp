#include "platform/single_instance.h"

#include "platform/debug_log.h"
#include "platform/local_channel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaMethod>

#include <memory>

namespace bridge {

namespace {
constexpr int handOverLimitMs = 2000;
constexpr qsizetype maxMessage = 4096;
const QByteArray showMessage = "show";
const QByteArray quitMessage = "quit";

// A connection to this user's running bridge on `address`; none when nobody
// of ours answers.
std::unique_ptr<QLocalSocket> connectToOurs(const QString &address)
{
    auto other = std::make_unique<QLocalSocket>();
    other->connectToServer(address);
    if (!other->waitForConnected(handOverLimitMs))
        return nullptr;
    // A link carries a pairing code: it goes only to this user's bridge.
    if (!localChannel::peerIsThisUser(other->socketDescriptor(), true)) {
        debugLog(QStringLiteral("[bridge] the single-instance channel is held by another user; "
                                "not handing over"));
        other->abort();
        return nullptr;
    }
    return other;
}

void send(QLocalSocket &other, const QByteArray &message)
{
    other.write(message);
    other.write("\n");
    other.waitForBytesWritten(handOverLimitMs);
    other.disconnectFromServer();
    if (other.state() != QLocalSocket::UnconnectedState)
        other.waitForDisconnected(handOverLimitMs);
}
} // namespace

QString SingleInstance::defaultName()
{
    // The channel's place makes it this user's; the home folder's hash keeps
    // a bridge run with another home (a test, a development run) apart. One
    // home named differently (relative, through a link) is still one home.
    const QFileInfo given(QDir::homePath());
    QString home = given.canonicalFilePath();
    if (home.isEmpty()) // a home that does not exist
        home = QDir::cleanPath(given.absoluteFilePath());
    const QByteArray hash =
        QCryptographicHash::hash(home.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("quorvelin-bridge-") + QString::fromLatin1(hash.left(16));
}

std::optional<QString> SingleInstance::linkIn(const QStringList &arguments)
{
    for (const QString &argument : arguments) {
        if (argument.trimmed().startsWith(QLatin1String("quorvelin:"), Qt::CaseInsensitive))
            return argument.trimmed();
    }
    return std::nullopt;
}

SingleInstance::SingleInstance(QString name, QObject *parent)
    : QObject(parent), m_name(std::move(name))
{
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim(const std::optional<QString> &launchingLink)
{
    m_launchingLink = launchingLink;
    // Without a channel of its own this launch could not tell a running
    // bridge from none, and two bridges would take the same jobs: it does
    // not start, as a second launch would not.
    const std::optional<QString> address = localChannel::address(m_name);
    if (!address) {
        debugLog(QStringLiteral("[bridge] not starting: no private folder for the "
                                "single-instance channel, so one bridge per user cannot hold"));
        return false;
    }
    if (const auto other = connectToOurs(*address)) {
        send(*other, launchingLink ? launchingLink->toUtf8() : showMessage);
        return false;
    }
    // Nobody of ours answers: a channel left by a crash is stale.
    QLocalServer::removeServer(*address);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption); // this user only
    if (!m_server->listen(*address)) {
        debugLog(QStringLiteral("[bridge] not starting: the single-instance channel %1 cannot "
                                "listen (%2), so one bridge per user cannot hold")
                     .arg(*address, m_server->errorString()));
        delete std::exchange(m_server, nullptr);
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
    return true;
}

bool SingleInstance::handOver(const std::optional<QString> &link, int waitMs, const QString &name)
{
    const std::optional<QString> address = localChannel::address(name);
    if (!address)
        return false;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (const auto other = connectToOurs(*address)) {
            send(*other, link ? link->toUtf8() : showMessage);
            return true;
        }
        if (waited.elapsed() >= waitMs)
            return false;
        QThread::msleep(100);
    }
}

SingleInstance::QuitAnswer SingleInstance::askToQuit(const QString &name, int limitMs)
{
    const std::optional<QString> address = localChannel::address(name);
    if (!address)
        return QuitAnswer::noneRunning;
    auto other = connectToOurs(*address);
    if (!other)
        return QuitAnswer::noneRunning;
    // Its channel closes before the process has ended; an installer that
    // then replaced its files would find them still in use.
    localChannel::PeerProcess running(other->socketDescriptor(), true);
    send(*other, quitMessage);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < limitMs) {
        QThread::msleep(100);
        other = connectToOurs(*address);
        if (!other)
            return running.waitForEnd(int(limitMs - waited.elapsed())) ? QuitAnswer::ended
                                                                       : QuitAnswer::stillRunning;
        other->abort();
    }
    return QuitAnswer::stillRunning;
}

void SingleInstance::onConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        if (!localChannel::peerIsThisUser(socket->socketDescriptor(), false)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto received = std::make_shared<QByteArray>();
        const auto deliver = [this, socket, received] {
            const QByteArray message = received->trimmed();
            received->clear();
            socket->disconnect(this);
            socket->deleteLater();
            if (message.isEmpty())
                return;
            if (message == showMessage)
                Q_EMIT showRequested();
            else if (message == quitMessage)
                Q_EMIT quitRequested();
            else if (isSignalConnected(QMetaMethod::fromSignal(&SingleInstance::linkReceived)))
                Q_EMIT linkReceived(QString::fromUtf8(message));
            else
                m_waitingLinks << QString::fromUtf8(message);
        };
        connect(socket, &QLocalSocket::readyRead, this, [socket, received, deliver] {
            *received += socket->readAll();
            if (received->size() > maxMessage) {
                socket->abort(); // not a launch of ours
                return;
            }
            if (received->contains('\n'))
                deliver();
        });
        connect(socket, &QLocalSocket::disconnected, this, deliver);
    }
}

} // namespace bridge
