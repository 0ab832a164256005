#pragma once

#include "app_export.h"

#include <QString>
#include <QStringList>

namespace bridge {

// An immutable view of the machine's network. Two snapshots are the same
// network exactly when their fingerprints are equal.
class APP_EXPORT NetworkSnapshot
{
public:
    // The offline snapshot.
    NetworkSnapshot() = default;
    // Both lists sorted in text order.
    NetworkSnapshot(QStringList transports, QStringList addresses);

    [[nodiscard]] const QString &fingerprint() const { return m_fingerprint; }
    [[nodiscard]] const QStringList &transports() const { return m_transports; }
    [[nodiscard]] const QStringList &addresses() const { return m_addresses; }

    [[nodiscard]] bool isOnline() const { return !m_addresses.isEmpty(); }
    [[nodiscard]] bool hasLocalNetwork() const;
    // On Ethernet or Wi-Fi: a local network, whatever its addresses.
    [[nodiscard]] bool hasLocalLink() const;
    // "NetworkSnapshot({fingerprint})".
    [[nodiscard]] QString toString() const;

    // 10/8, 192.168/16, 172.16/12 and the shared 100.64/10; judged on the first two parts.
    [[nodiscard]] static bool isPrivateV4(const QString &address);

    bool operator==(const NetworkSnapshot &other) const
    {
        return m_fingerprint == other.m_fingerprint;
    }

private:
    QString m_fingerprint = QStringLiteral("offline");
    QStringList m_transports;
    QStringList m_addresses;
};

} // namespace bridge
