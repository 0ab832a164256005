#pragma once

#include "app_export.h"
#include "printing/printer_identity.h"

#include <QHash>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace bridge {

// What the bridge learnt of one printer of the pairing.
struct KnownPrinter
{
    std::optional<PrinterIdentity> identity;
    // Where it last printed.
    std::optional<QString> lastAddress;
    bool operator==(const KnownPrinter &) const = default;
};

// What the bridge learnt of each printer of the pairing, by the server's
// printer id, in the settings store. A new pairing or an unpairing forgets
// it (SettingsStore::setBridgeToken). A damaged entry reads as unknown: this
// is learnt again, and never worth setting the settings aside for.
// Failures of the store reach the caller unchanged.
class APP_EXPORT KnownPrinters
{
public:
    KnownPrinters() = delete;

    [[nodiscard]] static QCoro::Task<QHash<qint64, KnownPrinter>> all();
    [[nodiscard]] static QCoro::Task<KnownPrinter> find(qint64 printerId);
    static QCoro::Task<> rememberIdentity(qint64 printerId, PrinterIdentity identity);
    static QCoro::Task<> rememberAddress(qint64 printerId, QString address);
    // A printer the server no longer lists.
    static QCoro::Task<> forget(qint64 printerId);
    static QCoro::Task<> clear();
};

} // namespace bridge
