#include "platform/single_instance.h"

#include "platform/debug_log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <memory>

namespace bridge {

namespace {
constexpr int handOverLimitMs = 2000;
constexpr qsizetype maxMessage = 4096;
const QByteArray showMessage = "show";
} // namespace

QString SingleInstance::defaultName()
{
    // Per user: the home folder names the user on every platform.
    const QByteArray user =
        QCryptographicHash::hash(QDir::homePath().toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("quorvelin-bridge-") + QString::fromLatin1(user.left(16));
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
    {
        QLocalSocket other;
        other.connectToServer(m_name);
        if (other.waitForConnected(handOverLimitMs)) {
            other.write(launchingLink ? launchingLink->toUtf8() : showMessage);
            other.write("\n");
            other.waitForBytesWritten(handOverLimitMs);
            other.disconnectFromServer();
            if (other.state() != QLocalSocket::UnconnectedState)
                other.waitForDisconnected(handOverLimitMs);
            return false;
        }
    }
    // Nobody answers: a channel left by a crash is stale.
    QLocalServer::removeServer(m_name);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption); // this user only
    if (!m_server->listen(m_name)) {
        debugLog(QStringLiteral("[bridge] single-instance channel unavailable: %1")
                     .arg(m_server->errorString()));
        return true;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
    return true;
}

void SingleInstance::onConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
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
            else
                Q_EMIT linkReceived(QString::fromUtf8(message));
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
