#pragma once

#include "printing/printer_identity.h"
#include "printing/printer_status.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractSocket;
class QIODevice;
class QTcpSocket;

namespace bridge::test {

// The printer's side of the requests on one connection: the real-time status
// requests (DLE EOT 1 to 4) and the print confirmation request (GS ( H
// function 48 with a 4-byte process ID). A job's own bytes may hold a
// request's bytes anywhere, so only those at the head of the stream and at
// its end (where a sender waiting for the answer leaves them) are taken for
// requests: [status, identity and confirmation requests][job][confirmation][status].
class StatusResponder
{
public:
    // How the identity requests (GS I n) at the head are answered: as a
    // printer with `identity` does (none: silent), or, when `reply` is given,
    // with those bytes once, whatever was asked.
    void setIdentity(std::optional<PrinterIdentity> identity,
                     std::optional<QByteArray> reply = std::nullopt)
    {
        m_identity = std::move(identity);
        m_identityReply = std::move(reply);
    }
    // Takes what arrived; gives the status replies to write back, none when
    // `status` is none (a printer that does not answer). Confirmation
    // requests are only noted: when to answer them is the printer's choice.
    QByteArray take(QByteArrayView bytes, const std::optional<PrinterStatus> &status);
    // What a printer that reads no job byte reads: the requests at the head
    // of the stream, taken as take() does; the first job byte stays in `device`.
    QByteArray takeHeadRequests(QIODevice &device, const std::optional<PrinterStatus> &status);
    // Whether a byte other than a request arrived.
    [[nodiscard]] bool jobStarted() const { return m_jobStarted; }
    // Whether any status request arrived.
    [[nodiscard]] bool asked() const { return m_asked; }
    // Whether any identity request arrived.
    [[nodiscard]] bool identityAsked() const { return m_identityAsked; }
    // The process IDs of the confirmation requests that arrived, in order.
    [[nodiscard]] const QList<QByteArray> &confirmIds() const { return m_confirmIds; }
    // Everything received, without the requests at its head and its tail.
    [[nodiscard]] QByteArray job() const;
    // The process ID response a confirming printer sends once it printed
    // what came before the request.
    [[nodiscard]] static QByteArray confirmReply(QByteArrayView id);

private:
    [[nodiscard]] bool continuesHeadRequest(char byte) const;

    QByteArray m_data;
    qsizetype m_head = 0;       // the end of the requests at the head
    qsizetype m_answered = 0;   // the end of what was looked at for requests
    qsizetype m_confirmEnd = 0; // the end of the last confirmation request noted
    QList<QByteArray> m_confirmIds;
    bool m_jobStarted = false;
    bool m_asked = false;
    bool m_identityAsked = false;
    std::optional<PrinterIdentity> m_identity;
    std::optional<QByteArray> m_identityReply;
};

// A raw-port printer on a loopback address: records what each connection
// delivered and from which local address it came, and answers the status
// requests (ready, unless told otherwise).
class FakePrinter : public QObject
{
    Q_OBJECT
public:
    // How it answers the print confirmation requests.
    enum class Confirm {
        never,  // ignores them, as most printers do
        atOnce, // once read, unless out of paper, open, offline or stalled
        held,   // only when the test calls releaseConfirmations()
    };

    explicit FakePrinter(QHostAddress address = QHostAddress(QHostAddress::LocalHost),
                         quint16 port = 0);
    ~FakePrinter() override;

    [[nodiscard]] QString host() const { return m_server.serverAddress().toString(); }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }

    // Writes these bytes back whenever it receives some, as status-chatty printers do.
    void setTalkBack(QByteArray bytes) { m_talkBack = std::move(bytes); }
    // Resets the connection once this many bytes have arrived.
    void setResetAfter(qint64 bytes) { m_resetAfter = bytes; }
    // A full buffer: answers the status requests at the head, then reads no
    // job byte, and its small socket buffers make the sender's fill. The
    // connections it held stay held when it ends.
    void setStalled(bool stalled);
    // What the status requests are answered with; leaving a state that
    // blocks printing, it confirms what waited for it.
    void setStatus(PrinterStatus status);
    // Runs out of paper once this many bytes arrived on a connection: later
    // answers say so, and it keeps taking bytes into its buffer, as a printer does.
    void setPaperEndAfter(qint64 bytes) { m_paperEndAfter = bytes; }
    // False: a printer without status, silent to the requests.
    void setAnswersStatus(bool answers) { m_answersStatus = answers; }
    // Answers each status request with this many bytes that are no status
    // bytes instead; -1 keeps sending them while the connection is open; 0 ends it.
    void setStatusGarbage(qint64 bytes) { m_statusGarbage = bytes; }
    void setConfirms(Confirm mode);
    // Who it says it is when asked GS I (none, the default: it ignores the
    // question); fields left out are questions it ignores.
    void setIdentity(std::optional<PrinterIdentity> identity) { m_identity = std::move(identity); }
    // Answers the first identity request of each connection with these bytes
    // instead (garbage, a reply cut short), and the later ones not at all.
    void setIdentityReply(QByteArray bytes) { m_identityReply = std::move(bytes); }
    // Confirms with this process ID instead of the one asked for (another
    // job's); empty: the one asked for.
    void setConfirmWith(QByteArray id) { m_confirmWith = std::move(id); }
    // With Confirm::held: answers every request waiting, on the connections still open.
    void releaseConfirmations();

    [[nodiscard]] int connections() const { return m_connections; }
    // What each connection delivered, once the client closed it, without the
    // requests; a connection with requests only is no job.
    [[nodiscard]] const QList<QByteArray> &jobs() const { return m_jobs; }
    // How many connections asked for the status.
    [[nodiscard]] int statusQueries() const { return m_statusQueries; }
    // How many connections asked who it is.
    [[nodiscard]] int identityQueries() const { return m_identityQueries; }
    // How many print confirmation requests arrived, on all connections.
    [[nodiscard]] int confirmRequests() const { return m_confirmRequests; }
    [[nodiscard]] const QList<QHostAddress> &peers() const { return m_peers; }

private:
    struct Connection;
    void accept(QTcpSocket *socket);
    void read(Connection &connection);
    void confirm(Connection &connection, bool release);
    void confirmWaiting();
    [[nodiscard]] bool blocked() const { return m_stalled || m_status.blocksPrinting(); }

    QTcpServer m_server;
    QByteArray m_talkBack;
    qint64 m_resetAfter = -1;
    qint64 m_paperEndAfter = -1;
    qint64 m_statusGarbage = 0;
    bool m_stalled = false;
    std::optional<int> m_ordinaryReceiveBuffer; // the listener's, before a stall
    PrinterStatus m_status;
    bool m_answersStatus = true;
    Confirm m_confirms = Confirm::never;
    QByteArray m_confirmWith;
    int m_connections = 0;
    int m_statusQueries = 0;
    int m_confirmRequests = 0;
    int m_identityQueries = 0;
    std::optional<PrinterIdentity> m_identity;
    std::optional<QByteArray> m_identityReply;
    QList<QByteArray> m_jobs;
    QList<QHostAddress> m_peers;
    std::vector<std::weak_ptr<Connection>> m_open;
};

// The kernel's receive buffer of a socket. A listener's is passed on to the
// connections it accepts and sizes the window they offer from the first
// byte; shrinking an accepted socket's later cannot take back that window.
[[nodiscard]] int receiveBuffer(qintptr socket);
void setReceiveBuffer(qintptr socket, int bytes);
// What a stalled printer's socket holds: a sender's bytes stay with the sender.
constexpr int stalledReceiveBuffer = 1024;

// Writes bytes that are no status bytes on `socket` for as long as it is
// connected and `going` holds, in chunks as the last ones leave, so a reader
// that stops reading holds it to a chunk or two.
void sendGarbage(QTcpSocket *socket, std::function<bool()> going);

// Ends the sending side of a connection and keeps it open for reading, as the
// bridge does after a job.
void shutdownWrite(QAbstractSocket &socket);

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
