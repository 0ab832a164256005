#include "dev_printer.h"

#include "escpos_preview.h"
#include "fake_printer.h"

#include <QFile>
#include <QTcpSocket>

#include <cstdio>
#include <memory>

namespace bridge::dev {

DevPrinter::DevPrinter(QHostAddress address, quint16 port, QDir jobsDir, bool save)
    : m_address(std::move(address)), m_port(port), m_jobsDir(std::move(jobsDir)), m_save(save)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            auto received = std::make_shared<QByteArray>();
            const bool cutOff = m_resetRate > 0 && m_random.generateDouble() < m_resetRate;
            const auto delivered = [this, received](bool reset) {
                if (received->isEmpty()) // the bridge's probe sends nothing
                    return;
                if (m_hook)
                    m_hook(*received, reset);
                if (m_save && !reset)
                    this->save(*received);
            };
            connect(socket, &QTcpSocket::readyRead, this, [socket, received, cutOff, delivered] {
                *received += socket->readAll();
                if (cutOff && socket->state() == QAbstractSocket::ConnectedState) {
                    socket->disconnect();
                    socket->abort(); // RST mid-write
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
