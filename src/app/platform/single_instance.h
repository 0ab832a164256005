#pragma once

#include "app_export.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class QLocalServer;

namespace bridge {

// One bridge per user session. The first launch claims a per-user local
// channel and takes what later launches hand over: a pairing link, a request
// to show the window, or one to quit. A later launch hands over and should exit.
// It is also the source of pairing links: the launching one and later ones.
class APP_EXPORT SingleInstance : public QObject
{
    Q_OBJECT
public:
    // The channel's name for this user.
    [[nodiscard]] static QString defaultName();
    // The first quorvelin: link among the program's arguments (after its path).
    [[nodiscard]] static std::optional<QString> linkIn(const QStringList &arguments);

    explicit SingleInstance(QString name = defaultName(), QObject *parent = nullptr);
    ~SingleInstance() override;
    Q_DISABLE_COPY_MOVE(SingleInstance)

    // True when this process is the first and now listens; false when another
    // took `message` (a link, or "show" when there is none), or when there is
    // no private place to listen: either way this launch should exit.
    bool claim(const std::optional<QString> &launchingLink);

    [[nodiscard]] const std::optional<QString> &launchingLink() const { return m_launchingLink; }
    // Links handed over while nothing listened to linkReceived, as when a
    // launch hands over just as this one starts; each is given out once.
    [[nodiscard]] QStringList takeWaitingLinks() { return std::exchange(m_waitingLinks, {}); }

    // Hands `link` (or a request to show the window) to this user's running
    // bridge, waiting up to `waitMs` for one to answer; never listens itself.
    static bool handOver(const std::optional<QString> &link, int waitMs,
                         const QString &name = defaultName());

    enum class QuitAnswer { noneRunning, ended, stillRunning };
    // Asks this user's running bridge to quit and waits, within `limitMs`,
    // until it no longer answers and its process has ended.
    static QuitAnswer askToQuit(const QString &name = defaultName(), int limitMs = 30000);

Q_SIGNALS:
    void linkReceived(const QString &link);
    void showRequested();
    void quitRequested();

private:
    void onConnection();

    QString m_name;
    QLocalServer *m_server = nullptr;
    std::optional<QString> m_launchingLink;
    QStringList m_waitingLinks;
};

} // namespace bridge
