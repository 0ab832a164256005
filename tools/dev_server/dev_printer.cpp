#include "dev_printer.h"

#include "escpos_preview.h"

#include <QFile>
#include <QTcpSocket>

#include <cstdio>
#include <memory>

namespace bridge::dev {

DevPrinter::DevPrinter(QHostAddress address, quint16 port, QDir jobsDir)
    : m_address(std::move(address)), m_port(port), m_jobsDir(std::move(jobsDir))
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            auto received = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this,
                    [socket, received] { *received += socket->readAll(); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket, received] {
                *received += socket->readAll();
                if (!received->isEmpty()) // the bridge's probe sends nothing
                    save(*received);
                socket->deleteLater();
            });
        }
    });
}

bool DevPrinter::listen(QString *error)
{
    if (m_server.listen(m_address, m_port))
        return true;
    *error = QStringLiteral("printer %1:%2 cannot listen: %3")
                 .arg(m_address.toString())
                 .arg(m_port)
                 .arg(m_server.errorString());
    return false;
}

void DevPrinter::save(const QByteArray &bytes)
{
    const QString name = QStringLiteral("printer-%1-job-%2.bin").arg(host()).arg(++m_saved);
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
