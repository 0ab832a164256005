#pragma once

#include "app_export.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <memory>
#include <stdexcept>

namespace bridge {

class KeyValueStore;

// A stored setting has another type than its key holds.
class APP_EXPORT SettingsTypeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// What the bridge keeps between runs, on the per-user key-value store.
// Failures of the store reach the caller unchanged.
class APP_EXPORT SettingsStore
{
public:
    SettingsStore() = delete;

    static QCoro::Task<QString> bridgeToken();
    // Another token (a new pairing, or none) also forgets the known printers
    // and the queue assignments.
    static QCoro::Task<> setBridgeToken(QString token);
    static QCoro::Task<QString> serverUrl();
    // Stores the address normalised.
    static QCoro::Task<> setServerUrl(QString address);
    static QCoro::Task<bool> showInDock();
    static QCoro::Task<> setShowInDock(bool show);
    // The first close of the window said that the bridge goes on in the tray.
    static QCoro::Task<bool> trayNoticeShown();
    static QCoro::Task<> setTrayNoticeShown(bool shown);
    static QCoro::Task<bool> autoStart();
    static QCoro::Task<bool> isPaired();
    // Whether a printer that moved is followed to its new address; on by default.
    static QCoro::Task<bool> followMovedPrinters();
    static QCoro::Task<> setFollowMovedPrinters(bool follow);
    // Newest first, at most 5, no duplicates.
    static QCoro::Task<> rememberServer(QString address);
    static QCoro::Task<QStringList> recentServers();
    // Which of this computer's print queues prints for which of the server's
    // printers (by its id). They belong to the pairing: a new pairing or an
    // unpairing clears them.
    static QCoro::Task<QHash<qint64, QString>> queueAssignments();
    // An empty `queue` clears the printer's assignment.
    static QCoro::Task<> assignQueue(qint64 printerId, QString queue);
    static QCoro::Task<> clearQueueAssignments();
    // Removes settings of earlier versions; true when any was there.
    static QCoro::Task<bool> purgeLegacyKeys();

    // Why stored values are not what the settings hold (a value of another
    // type); empty when they are.
    [[nodiscard]] static QString damageIn(const QJsonObject &values);

    // Trimmed, "https://" added when no scheme is named, trailing "/" removed.
    [[nodiscard]] static QString normaliseServerUrl(const QString &text);

    // The store every operation uses; by default the per-user settings file,
    // opened on first use.
    static void setBackend(std::shared_ptr<KeyValueStore> store);
    // That store, for the settings kept by a class of their own (KnownPrinters).
    [[nodiscard]] static KeyValueStore &backend();
    // Where KnownPrinters keeps what it knows; it goes with the pairing.
    static const QString keyKnownPrinters;
};

} // namespace bridge
