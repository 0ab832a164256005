#pragma once

#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTcpSocket;

namespace bridge {

// A connected TCP stream driven below Qt. Qt reads a reset like an orderly
// close, and buffers without limit what the peer sends; here every read goes
// through a fixed buffer and says how the peer ended.
class RawConnection : public QObject
{
    Q_OBJECT
public:
    // How the far end stands.
    enum class Peer {
        open,
        closed, // it closed its sending side in order
        reset,  // it reset the connection: what it had not read is lost
    };

    // Takes the connection over from `socket`, whose own handle is closed
    // without anything sent. Null when it is no longer connected.
    static std::unique_ptr<RawConnection> adopt(QTcpSocket &socket);
    ~RawConnection() override;
    Q_DISABLE_COPY_MOVE(RawConnection)

    // Hands the system as much of `bytes` as it takes now; -1 once the
    // connection failed (see peer() and errorText()).
    qint64 send(QByteArrayView bytes);
    // Reads what is there now, a buffer at a time, into `sink`; how the peer
    // stands. After its close, it still looks for a reset behind it.
    Peer receive(const std::function<void(QByteArrayView)> &sink);
    // No more bytes from us; the peer still may send.
    void shutdownWrite();
    // Bytes sent that the peer has not acknowledged yet; 0 where the system
    // does not tell.
    [[nodiscard]] qint64 unacknowledged() const;
    [[nodiscard]] Peer peer() const { return m_peer; }
    [[nodiscard]] const QString &errorText() const { return m_error; }
    // Emitted on a later turn whenever reading or sending may make progress
    // (`wantWritable` asks for the latter).
    void wantWritable(bool want);

Q_SIGNALS:
    void activity();

private:
    explicit RawConnection(qintptr descriptor);
    void fail(int error);
    void watch();

    qintptr m_descriptor;
    Peer m_peer = Peer::open;
    QString m_error;
    bool m_wantWritable = false;
    struct Watch;
    std::unique_ptr<Watch> m_watch;
};

} // namespace bridge
