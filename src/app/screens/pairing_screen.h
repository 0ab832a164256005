#pragma once

#include "app_export.h"
#include "pairing/pairing_service.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace bridge {

// The pairing screen's rules: the fields and their filters, the server
// suggestions, when Connect is enabled, the attempt with its busy and error
// states. The QML only shows these properties and forwards edits.
class APP_EXPORT PairingScreen : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString serverText READ serverText WRITE setServerText NOTIFY changed)
    Q_PROPERTY(QString codeText READ codeText WRITE editCode NOTIFY changed)
    Q_PROPERTY(QString nameText READ nameText WRITE setNameText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY changed)
    Q_PROPERTY(QString connectLabel READ connectLabel NOTIFY changed)
    Q_PROPERTY(QString connectHint READ connectHint NOTIFY changed)
    Q_PROPERTY(QString plainHttpAddress READ plainHttpAddress NOTIFY changed)
    Q_PROPERTY(QStringList suggestedServers READ suggestedServers NOTIFY changed)
    Q_PROPERTY(QStringList recentServers READ recentServers NOTIFY changed)
    Q_PROPERTY(QString currentServer READ currentServer NOTIFY changed)
    Q_PROPERTY(bool canGoBack READ canGoBack CONSTANT)
    Q_PROPERTY(QString defaultServer READ defaultServer CONSTANT)

public:
    // The suggestions: the web application's server, and the local
    // development server that scripts/run starts. The latter only in a
    // development build, or when it answers within `developmentProbeLimit`
    // as the screen restores: anything on that port would get the code.
    static const QString defaultServerUrl;
    static const QString developmentServerUrl;
    static constexpr std::chrono::milliseconds developmentProbeLimit{1000};
    // How long an https address on this computer is given to answer https
    // before plain http is asked, while the attempt goes on.
    static constexpr std::chrono::milliseconds plainHttpProbeLimit{2000};

    using PairedAction = std::function<QCoro::Task<>()>;

    PairingScreen(QString initialCode, PairedAction onPaired, bool canGoBack,
                  std::shared_ptr<PairingService> pairing, QObject *parent = nullptr);
    ~PairingScreen() override;

    [[nodiscard]] const QString &serverText() const { return m_server; }
    [[nodiscard]] const QString &codeText() const { return m_code; }
    [[nodiscard]] const QString &nameText() const { return m_name; }
    [[nodiscard]] bool busy() const { return m_busy; }
    [[nodiscard]] const QString &error() const { return m_error; }
    [[nodiscard]] bool hasError() const { return !m_error.isEmpty(); }
    [[nodiscard]] bool canConnect() const;
    [[nodiscard]] QString connectLabel() const;
    // Why Connect is greyed, or what pressing it does beyond pairing.
    [[nodiscard]] QString connectHint() const;
    // The http:// form of the address tried, once it proved to speak only
    // plain http; empty otherwise.
    [[nodiscard]] const QString &plainHttpAddress() const { return m_plainHttpAddress; }
    [[nodiscard]] QStringList suggestedServers() const;
    [[nodiscard]] const QStringList &recentServers() const { return m_recent; }
    [[nodiscard]] QString currentServer() const;
    [[nodiscard]] bool canGoBack() const { return m_canGoBack; }
    [[nodiscard]] QString defaultServer() const { return defaultServerUrl; }

    void setServerText(const QString &text);
    void setNameText(const QString &text);
    // Where the development server is looked for, and whether it is offered
    // without asking it; the defaults are the build's. Set before `restore`.
    void setDevelopmentServer(QString url, bool offerWithoutAsking);
    // Letters and digits only, at most 8, in capitals.
    void editCode(const QString &text);
    // A code from a pairing link, kept as the link gave it; one without the
    // form of a code is not shown, and the screen says why.
    void takeLinkCode(const QString &code);

    [[nodiscard]] static QString filterCode(const QString &text);
    // Host, and the port when it is not the scheme's default.
    Q_INVOKABLE [[nodiscard]] static QString shortLabel(const QString &address);

    Q_INVOKABLE void useServer(const QString &address);
    Q_INVOKABLE void connectDevice();
    // Back to the fields as they were typed; the attempt's answer, whenever
    // it comes, changes nothing.
    Q_INVOKABLE void cancelConnecting();
    Q_INVOKABLE void usePlainHttp();
    // Reads the stored and recent servers, then asks the development server
    // whether it answers unless the build offers it anyway; run once by the shell.
    QCoro::Task<> restore();
    QCoro::Task<> pair();

Q_SIGNALS:
    void changed();

private:
    void clearError();
    // Ends the attempt under way as if it had failed with `error`.
    void abandonAttempt(QString error, QString plainHttpAddress = {});
    QCoro::Task<> watchForPlainHttp(PairingAttempt attempt, QString server);

    PairedAction m_onPaired;
    std::shared_ptr<PairingService> m_pairing;
    QString m_server;
    QString m_code;
    QString m_name;
    QString m_error;
    QString m_plainHttpAddress;
    PairingAttempt m_attempt;
    QStringList m_recent;
    QString m_developmentServer;
    bool m_offerDevelopmentServerAnyway;
    bool m_developmentServerOffered = false;
    bool m_busy = false;
    bool m_canGoBack = false;
};

} // namespace bridge
