#pragma once

#include "printing/printer_identity.h"
#include "printing/printer_status.h"

#include <QDir>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTcpSocket;

namespace bridge::test {
class BlackHole;
class StatusResponder;
} // namespace bridge::test

namespace bridge::dev {

// A printer on a loopback address's raw port: every job's bytes are saved
// to a folder and a readable preview is printed. It answers the status
// requests with its state. For fault drills it can reset a share of its
// connections mid-write, go dark (accept nothing, refuse nothing) and come
// back, or be put out of paper, open, offline, full, silent or garbled; it
// confirms printing at once, late or never.
class DevPrinter : public QObject
{
    Q_OBJECT
public:
    enum class State {
        ready,
        paperOut,
        paperLow,
        coverOpen,
        offline,
        stall,   // a full buffer: it answers ready and takes no job byte
        silent,  // a printer without status: it answers no request
        garbage, // it answers the status requests with bytes that are no status, endlessly
    };
    // The names the control endpoint takes: ready, paper-out, paper-low,
    // cover-open, offline, stall, silent, garbage.
    [[nodiscard]] static std::optional<State> stateNamed(const QString &name);
    [[nodiscard]] static QString nameOf(State state);
    // How it answers the print confirmation requests: never (off), once it
    // has read what came before the request and is not out of paper, open,
    // offline or stalled (on), or that and a delay later (late).
    enum class Confirm { off, on, late };
    [[nodiscard]] static std::optional<Confirm> confirmNamed(const QString &name);
    [[nodiscard]] static QString nameOf(Confirm confirm);

    // What one connection delivered, and whether the printer cut it off.
    using DeliveryHook = std::function<void(const QByteArray &bytes, bool reset)>;

    // An empty `jobsDir` saves nothing and prints nothing.
    DevPrinter(QHostAddress address, quint16 port, QDir jobsDir, bool save = true);
    ~DevPrinter() override;

    // False, with the reason in `error`, when the port cannot be had.
    bool listen(QString *error);
    [[nodiscard]] QString host() const { return m_address.toString(); }
    [[nodiscard]] quint16 port() const { return m_port; }

    // The share (0 to 1) of connections reset once some bytes have arrived,
    // before the whole job is read unless it is a small one.
    void setResetRate(double rate) { m_resetRate = rate; }
    [[nodiscard]] double resetRate() const { return m_resetRate; }
    // Dark: the port neither accepts nor refuses; false when it cannot come back.
    bool setDark(bool dark);
    [[nodiscard]] bool isDark() const { return m_hole != nullptr; }
    // Leaving the stall, the connections it held take their bytes again.
    void setState(State state);
    [[nodiscard]] State state() const { return m_state; }
    // The requests still waiting are answered as the new way says.
    void setConfirm(Confirm confirm, std::chrono::milliseconds delay);
    [[nodiscard]] Confirm confirm() const { return m_confirm; }
    [[nodiscard]] std::chrono::milliseconds confirmDelay() const { return m_confirmDelay; }
    // Who it says it is when asked GS I; none: it ignores the question.
    void setIdentity(std::optional<PrinterIdentity> identity) { m_identity = std::move(identity); }
    [[nodiscard]] const std::optional<PrinterIdentity> &identity() const { return m_identity; }
    // Answers at another loopback address from now on, as a printer whose
    // lease ran out does; the address it left answers nothing, accepting
    // and refusing nothing. Its jobs are still those of its listed address.
    bool moveTo(const QHostAddress &address, QString *error);
    // The address the server lists it at.
    [[nodiscard]] QString listedHost() const { return m_listed.toString(); }
    void setDeliveryHook(DeliveryHook hook) { m_hook = std::move(hook); }
    // Which job these bytes printed, so the saved file carries its id.
    using JobFinder =
        std::function<std::optional<qint64>(const QString &host, const QByteArray &bytes)>;
    void setJobFinder(JobFinder finder) { m_findJob = std::move(finder); }
    void seed(quint32 seed) { m_random.seed(seed); }

private:
    struct Connection;
    void accept(QTcpSocket *socket);
    void read(const std::shared_ptr<Connection> &connection);
    void confirmWaiting(Connection &connection);
    void confirmAllWaiting();
    [[nodiscard]] bool printing() const;
    // Connections accepted from now on offer the sender no more room than a
    // stalled printer's socket holds, from their first byte on.
    void shrinkListener();
    void delivered(const test::StatusResponder &responder, bool reset);
    void save(const QByteArray &bytes);

    QHostAddress m_address;
    QHostAddress m_listed;
    quint16 m_port;
    QDir m_jobsDir;
    bool m_save = true;
    QTcpServer m_server;
    int m_saved = 0;
    double m_resetRate = 0;
    QRandomGenerator m_random{1};
    std::unique_ptr<test::BlackHole> m_hole;
    std::unique_ptr<test::BlackHole> m_vacated; // where it answered before it moved
    std::optional<PrinterIdentity> m_identity;
    State m_state = State::ready;
    std::optional<int> m_ordinaryReceiveBuffer; // the listener's, before a stall
    Confirm m_confirm = Confirm::off;
    std::chrono::milliseconds m_confirmDelay{std::chrono::seconds(30)};
    std::vector<std::weak_ptr<Connection>> m_held; // taking no bytes in the stall
    std::vector<std::weak_ptr<Connection>> m_open;
    DeliveryHook m_hook;
    JobFinder m_findJob;
};

} // namespace bridge::dev
