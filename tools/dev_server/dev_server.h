#pragma once

#include "dev_printer.h"
#include "loopback_backend.h"

#include <memory>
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
        quint16 printerPort = 9100;
        QString jobsDir;
        QString presetToken; // accepted from the start, besides paired ones
    };
    using Request = test::HttpTestServer::Request;
    using Reply = test::HttpTestServer::Reply;

    // None, with the reason in `error`, when a port cannot be had.
    static std::unique_ptr<DevServer> create(const Options &options, QString *error);

    [[nodiscard]] QString serverUrl() const { return m_backend->serverUrl(); }
    [[nodiscard]] const QString &pairingCode() const { return m_code; }
    [[nodiscard]] test::LoopbackBackend &backend() { return *m_backend; }

    // Queues a readable ticket for a printer and announces it.
    qint64 queueTicket(qint64 printerId, const QString &text);
    Reply handle(const Request &request);

private:
    explicit DevServer(const Options &options);
    Reply redeem(const Request &request);
    Reply control(const Request &request);
    void reportAck();
    void newPairingCode();

    std::unique_ptr<test::LoopbackBackend> m_backend;
    std::vector<std::unique_ptr<DevPrinter>> m_printers;
    QString m_code;
    int m_tickets = 0;
};

} // namespace bridge::dev
