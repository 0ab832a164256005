#pragma once

#include "printing/printer_status.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>

namespace bridge::test {

// The printer's side of the real-time status requests on one connection. A
// job's own bytes may hold a request's three bytes anywhere, so only those at
// the head of the stream and at its end (where a sender waiting for the
// answer leaves them) are taken for requests.
class StatusResponder
{
public:
    // Takes what arrived; gives the replies to write back, none when `status`
    // is none (a printer that does not answer).
    QByteArray take(QByteArrayView bytes, const std::optional<PrinterStatus> &status);
    // Whether a byte other than a status request arrived.
    [[nodiscard]] bool jobStarted() const { return m_jobStarted; }
    // Whether any status request arrived.
    [[nodiscard]] bool asked() const { return m_asked; }
    // Everything received, without the status requests at its head and its tail.
    [[nodiscard]] QByteArray job() const;

private:
    QByteArray m_data;
    qsizetype m_head = 0;     // the end of the requests at the head
    qsizetype m_answered = 0; // the end of what was looked at for requests
    bool m_jobStarted = false;
    bool m_asked = false;
};

// A raw-port printer on a loopback address: records what each connection
// delivered and from which local address it came, and answers the status
// requests (ready, unless told otherwise).
class FakePrinter : public QObject
{
    Q_OBJECT
public:
    explicit FakePrinter(QHostAddress address = QHostAddress(QHostAddress::LocalHost),
                         quint16 port = 0);

    [[nodiscard]] QString host() const { return m_server.serverAddress().toString(); }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }

    // Writes these bytes back whenever it receives some, as status-chatty printers do.
    void setTalkBack(QByteArray bytes) { m_talkBack = std::move(bytes); }
    // Resets the connection once this many bytes have arrived.
    void setResetAfter(qint64 bytes) { m_resetAfter = bytes; }
    // A full buffer: answers the status requests, then takes no job byte, so
    // the sender's buffers fill.
    void setStalled(bool stalled) { m_stalled = stalled; }
    // What the status requests are answered with.
    void setStatus(PrinterStatus status) { m_status = status; }
    // Runs out of paper once this many bytes arrived on a connection: later
    // answers say so, and it keeps taking bytes into its buffer, as a printer does.
    void setPaperEndAfter(qint64 bytes) { m_paperEndAfter = bytes; }
    // False: a printer without status, silent to the requests.
    void setAnswersStatus(bool answers) { m_answersStatus = answers; }

    [[nodiscard]] int connections() const { return m_connections; }
    // What each connection delivered, once the client closed it, without the
    // status requests; a connection with status requests only is no job.
    [[nodiscard]] const QList<QByteArray> &jobs() const { return m_jobs; }
    // How many connections asked for the status.
    [[nodiscard]] int statusQueries() const { return m_statusQueries; }
    [[nodiscard]] const QList<QHostAddress> &peers() const { return m_peers; }

private:
    QTcpServer m_server;
    QByteArray m_talkBack;
    qint64 m_resetAfter = -1;
    qint64 m_paperEndAfter = -1;
    bool m_stalled = false;
    PrinterStatus m_status;
    bool m_answersStatus = true;
    int m_connections = 0;
    int m_statusQueries = 0;
    QList<QByteArray> m_jobs;
    QList<QHostAddress> m_peers;
};

// An address:port that accepts no connection and refuses none: every connect
// attempt hangs until the caller gives up. Loopback only.
class BlackHole
{
public:
    // Port 0 takes a free one; several holes may share a port on different addresses.
    explicit BlackHole(const QString &address = QStringLiteral("127.0.0.1"), quint16 port = 0);
    ~BlackHole();
    BlackHole(const BlackHole &) = delete;
    BlackHole &operator=(const BlackHole &) = delete;

    [[nodiscard]] const QString &host() const { return m_host; }
    [[nodiscard]] quint16 port() const { return m_port; }

private:
    QString m_host;
    quint16 m_port = 0;
    qintptr m_listener = -1;
    qintptr m_filler = -1;
};

// A loopback port on which nothing listens.
quint16 closedPort(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));

} // namespace bridge::test
