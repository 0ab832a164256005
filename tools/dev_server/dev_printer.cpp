#include "dev_printer.h"

#include "escpos_preview.h"
#include "fake_printer.h"

#include <QFile>
#include <QTcpSocket>

#include <cstdio>
#include <memory>

#ifdef _WIN32
#include <winsock2.h>
using SocketHandle = SOCKET;
#else
#include <sys/socket.h>
using SocketHandle = int;
#endif

namespace bridge::dev {

namespace {

// What a cut-off connection reads before it resets.
constexpr qint64 cutOffAfter = 1024;

// Ends the connection with a reset whatever was read: a plain close after
// reading everything would be an orderly end, telling the sender it all arrived.
void resetConnection(QTcpSocket &socket)
{
    const linger abortive{1, 0};
    ::setsockopt(static_cast<SocketHandle>(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char *>(&abortive), sizeof abortive);
    socket.abort();
}

} // namespace

DevPrinter::DevPrinter(QHostAddress address, quint16 port, QDir jobsDir, bool save)
    : m_address(std::move(address)), m_port(port), m_jobsDir(std::move(jobsDir)), m_save(save)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            auto received = std::make_shared<QByteArray>();
            const bool cutOff = m_resetRate > 0 && m_random.generateDouble() < m_resetRate;
            // A cut-off connection takes only a first part of the job, so the
            // reset lands mid-write as a jam's would.
            if (cutOff)
                socket->setReadBufferSize(cutOffAfter);
            const auto delivered = [this, received](bool reset) {
                if (received->isEmpty()) // the bridge's probe sends nothing
                    return;
                if (m_hook)
                    m_hook(*received, reset);
                if (!m_save)
                    return;
                if (!reset) {
                    this->save(*received);
                    return;
                }
                std::printf("[printer %s] reset the connection after %lld bytes: nothing printed\n",
                            qPrintable(host()), static_cast<long long>(received->size()));
                std::fflush(stdout);
            };
            connect(socket, &QTcpSocket::readyRead, this, [socket, received, cutOff, delivered] {
                *received += socket->readAll();
                if (cutOff && socket->state() == QAbstractSocket::ConnectedState) {
                    socket->disconnect();
                    resetConnection(*socket);
                    delivered(true);
                    socket->deleteLater();
                }
            });
            connect(socket, &QTcpSocket::disconnected, this, [socket, received, delivered] {
                *received += socket->readAll();
                delivered(false);
                socket->deleteLater();
            });
        }
    });
}

DevPrinter::~DevPrinter() = default;

bool DevPrinter::setDark(bool dark)
{
    if (dark == isDark())
        return true;
    if (dark) {
        m_server.close();
        m_hole = std::make_unique<test::BlackHole>(host(), m_port);
        return true;
    }
    m_hole.reset();
    return m_server.listen(m_address, m_port);
}

bool DevPrinter::listen(QString *error)
{
    if (m_server.listen(m_address, m_port)) {
        m_port = m_server.serverPort();
        return true;
    }
    *error = QStringLiteral("printer %1:%2 cannot listen: %3")
                 .arg(m_address.toString())
                 .arg(m_port)
                 .arg(m_server.errorString());
    return false;
}

void DevPrinter::save(const QByteArray &bytes)
{
    const std::optional<qint64> job = m_findJob ? m_findJob(host(), bytes) : std::nullopt;
    ++m_saved;
    const QString name = job ? QStringLiteral("job-%1-on-%2.bin").arg(*job).arg(host())
                             : QStringLiteral("unknown-%1-on-%2.bin").arg(m_saved).arg(host());
    QFile file(m_jobsDir.filePath(name));
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    std::printf("[printer %s] %lld bytes, saved to %s\n", qPrintable(host()),
                static_cast<long long>(bytes.size()), qPrintable(file.fileName()));
    for (const QString &line : escposPreview(bytes))
        std::printf("    | %s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace bridge::dev
