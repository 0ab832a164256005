#pragma once

#include <QDir>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

namespace bridge::dev {

// A printer on a loopback address's raw port: every job's bytes are saved
// to a folder and a readable preview is printed.
class DevPrinter : public QObject
{
    Q_OBJECT
public:
    DevPrinter(QHostAddress address, quint16 port, QDir jobsDir);

    // False, with the reason in `error`, when the port cannot be had.
    bool listen(QString *error);
    [[nodiscard]] QString host() const { return m_address.toString(); }

private:
    void save(const QByteArray &bytes);

    QHostAddress m_address;
    quint16 m_port;
    QDir m_jobsDir;
    QTcpServer m_server;
    int m_saved = 0;
};

} // namespace bridge::dev
