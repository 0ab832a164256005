#pragma once

#include "app_export.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace bridge {

class HttpClient;

// One pairing attempt, shared by whoever started it and the attempt itself:
// once cancelled, the attempt's answer, however late, stores nothing.
class APP_EXPORT PairingAttempt
{
public:
    void cancel() { *m_cancelled = true; }
    [[nodiscard]] bool cancelled() const { return *m_cancelled; }
    // The same attempt: copies of one share its state.
    bool operator==(const PairingAttempt &) const = default;

private:
    std::shared_ptr<bool> m_cancelled = std::make_shared<bool>(false);
};

// Pairs this machine with a business account: redeems a one-time code and
// stores the server address and the token. Holds no state.
class APP_EXPORT PairingService
{
public:
    // Without an HTTP client, redemption makes its own.
    explicit PairingService(std::shared_ptr<HttpClient> httpClient = {});

    // The device name the server registered. Fails with BridgeApiException,
    // or with the store's failure; stores nothing unless a token came back
    // and `attempt` was not cancelled by then.
    QCoro::Task<QString> pair(QString code, QString deviceName, QString serverUrl,
                              PairingAttempt attempt = {}) const;

    // Whether anything answers HTTP at `serverUrl` within `limit`, whatever its status.
    QCoro::Task<bool> answers(QString serverUrl, std::chrono::milliseconds limit) const;

    // The http:// address of the https `serverUrl` when it answers plain
    // http within `limit` and https not: a plain-http server takes a TLS
    // greeting as an unfinished request and never answers it. None
    // otherwise. Both ask only for "/", with no code.
    QCoro::Task<std::optional<QString>> plainHttpInstead(QString serverUrl,
                                                         std::chrono::milliseconds limit) const;

    // What pairing fails with once its attempt was cancelled.
    [[nodiscard]] static QString cancelledText();

    // The code a quorvelin://pair?code=… link carries, in capitals; none otherwise.
    [[nodiscard]] static std::optional<QString> codeFromDeepLink(const QString &link);

    // Whether `code` has the form of the codes the web application issues
    // (8 capitals and digits today), with room to change: 4 to 32 ASCII
    // letters and digits in any case, single hyphens between them.
    [[nodiscard]] static bool isWellFormedCode(const QString &code);
    // What the pairing screen says of a code without that form.
    [[nodiscard]] static QString malformedCodeText();

private:
    std::shared_ptr<HttpClient> m_httpClient;
};

} // namespace bridge
