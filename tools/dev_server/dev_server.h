#pragma once

#include "dev_printer.h"
#include "loopback_backend.h"
#include "platform/clock.h"

#include <QDateTime>
#include <QHash>
#include <QRandomGenerator>

#include <chrono>

#include <memory>
#include <optional>
#include <vector>

namespace bridge::dev {

// The web application's server and printers on loopback, for trying the
// bridge by hand: the bridge API over a real job queue, push, one-time
// pairing codes, raw-port printers, and a control endpoint under /dev/.
class DevServer
{
public:
    struct Options
    {
        quint16 port = 8787;
        quint16 pushPort = 8788;
        int printers = 2; // at 127.0.0.51, .52, …
        // A printer listed without an address after those, as a till's USB
        // printer is; none when empty.
        QString printerWithoutAddress;
        int firstPrinterHost = 51; // the last part of the first printer's address
        quint16 printerPort = 9100;
        // Holds each run's folder of saved jobs and the last job id handed
        // out, which a restart goes on from.
        QString jobsDir;
        QString presetToken;    // accepted from the start, besides paired ones
        bool quiet = false;     // no line per job and no saved jobs, for long drills
        quint32 seed = 1;       // of the fault drills' dice
        Clock *clock = nullptr; // when pairing codes expire; the wall clock unless set
    };
    // Injected into pulls and acknowledgements, which are then not applied.
    struct Faults
    {
        double errorRate = 0; // answered 500 with an HTML page
        double stallRate = 0; // never answered: the bridge gives up after 12 s
    };
    // As the pairing screen tells the user: "The code expires after two
    // minutes and works only once."
    static constexpr std::chrono::milliseconds codeLifetime{std::chrono::minutes(2)};
    static constexpr qsizetype longestDeviceName = 60;
    static constexpr qsizetype longestTicketText = 1000;
    using Request = test::HttpTestServer::Request;
    using Reply = test::HttpTestServer::Reply;

    // None, with the reason in `error`, when a port cannot be had.
    static std::unique_ptr<DevServer> create(const Options &options, QString *error);

    [[nodiscard]] QString serverUrl() const { return m_backend->serverUrl(); }
    [[nodiscard]] const QString &pairingCode() const { return m_code; }
    [[nodiscard]] test::LoopbackBackend &backend() { return *m_backend; }
    // This run's folder of saved jobs.
    [[nodiscard]] const QString &jobsPath() const { return m_jobsPath; }

    // Queues a readable ticket for a printer and announces it.
    qint64 queueTicket(qint64 printerId, const QString &text);
    Reply handle(const Request &request);

    void setFaults(const Faults &faults) { m_faults = faults; }
    [[nodiscard]] int errorsInjected() const { return m_errorsInjected; }
    [[nodiscard]] int stallsInjected() const { return m_stallsInjected; }
    // Ends every push socket: with a close frame, or by a TCP abort.
    void dropPush(bool withCloseFrame);
    // Printer `id` (1 and on); none when there is no such printer.
    [[nodiscard]] DevPrinter *printer(qint64 id);

private:
    explicit DevServer(const Options &options);
    Reply redeem(const Request &request);
    // The session as the bridge holding `token` sees it: under the name it paired with.
    std::optional<Reply> session(const Request &request) const;
    std::optional<Reply> injectedFault(const Request &request);
    void say(const QString &line) const;
    Reply control(const Request &request);
    void reportAck();
    void newPairingCode();
    [[nodiscard]] QString noSuchPrinter(const QString &given) const;
    // The server lists it, with a printer here or without an address.
    [[nodiscard]] bool listsPrinter(qint64 id) const;

    std::unique_ptr<test::LoopbackBackend> m_backend;
    Clock &m_clock;
    std::vector<std::unique_ptr<DevPrinter>> m_printers;
    QString m_code;
    QDateTime m_codeIssued;
    QHash<QString, QString> m_deviceNames; // by token
    int m_tickets = 0;
    bool m_quiet = false;
    QString m_jobsPath;
    QString m_lastJobIdPath;
    Faults m_faults;
    QRandomGenerator m_dice;
    int m_errorsInjected = 0;
    int m_stallsInjected = 0;
};

} // namespace bridge::dev
