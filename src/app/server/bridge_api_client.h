#pragma once

#include "app_export.h"
#include "models/bridge_printer.h"
#include "models/bridge_session.h"
#include "models/pairing_result.h"
#include "models/poll_policy.h"
#include "models/print_job.h"
#include "server/bridge_api_exception.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace bridge {

class HttpClient;

// Client of the server's bridge API under {baseUrl}/api/bridge/. Every call
// fails with BridgeApiException, or with JsonTypeError when a successful
// response holds a value of the wrong type for a key a record reads.
//
// Calls may outlive the object: each holds what it needs, so the engine can
// drop a client while one of its calls is still out.
class APP_EXPORT BridgeApiClient
{
public:
    static constexpr std::chrono::milliseconds exchangeLimit{std::chrono::seconds(12)};
    // The most jobs one pull asks for.
    static constexpr int pullLimit = 5;
    // Why a call to a plain http address on another computer is refused
    // before anything is sent: the token would cross the network in clear.
    static const QString plainHttpRefused;

    // Without an HTTP client, one on the system clock is made.
    BridgeApiClient(QString baseUrl, QString token, std::shared_ptr<HttpClient> httpClient = {});
    ~BridgeApiClient();
    BridgeApiClient(const BridgeApiClient &) = delete;
    BridgeApiClient &operator=(const BridgeApiClient &) = delete;

    [[nodiscard]] QString baseUrl() const;
    [[nodiscard]] QString token() const;
    // The last poll policy a response carried; none until one did.
    [[nodiscard]] std::optional<PollPolicy> pollPolicy() const;

    // Its realtime block, when there is one, names this client's address as its server.
    QCoro::Task<BridgeSession> session();
    QCoro::Task<QList<BridgePrinter>> printers();
    // Asks for at most 5 jobs for the printers this machine can serve.
    QCoro::Task<QList<PrintJob>> pull(QList<qint64> reachablePrinterIds);
    QCoro::Task<> ackJob(qint64 id, bool success, std::optional<QString> error = std::nullopt,
                         bool unreachable = false);
    QCoro::Task<> revoke();

    // Later calls fail with "Could not reach the server.".
    void close();

    // Redeems a pairing code; needs no token, but its answer holds one, so
    // plain http is refused as for a call. Fails only with BridgeApiException.
    static QCoro::Task<PairingResult> redeem(QString code, QString deviceName, QString serverUrl,
                                             std::shared_ptr<HttpClient> httpClient = {});

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace bridge
