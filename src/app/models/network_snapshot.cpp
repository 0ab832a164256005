/*
 * Reduces the machine's transports and addresses to one fingerprint string, which serves as the
 * snapshot's identity in comparisons. The constructor does all the work, and the queries then read
 * the sorted lists without changing them.
 */
#include "models/network_snapshot.h"

#include <algorithm>

namespace bridge {

NetworkSnapshot::NetworkSnapshot(QStringList transports, QStringList addresses)
    : m_transports(std::move(transports)), m_addresses(std::move(addresses))
{
    m_transports.sort();
    m_addresses.sort();
    // With both lists empty the member's default "offline" stays, which makes this equal to a
    // default-built snapshot.
    if (!m_transports.isEmpty() || !m_addresses.isEmpty())
        m_fingerprint = m_transports.join(',') + QLatin1Char('|') + m_addresses.join(',');
}

bool NetworkSnapshot::hasLocalNetwork() const
{
    return std::any_of(m_addresses.cbegin(), m_addresses.cend(), &NetworkSnapshot::isPrivateV4);
}

bool NetworkSnapshot::hasLocalLink() const
{
    return m_transports.contains(QLatin1String("ethernet")) ||
           m_transports.contains(QLatin1String("wifi"));
}

QString NetworkSnapshot::toString() const
{
    return QStringLiteral("NetworkSnapshot(%1)").arg(m_fingerprint);
}

bool NetworkSnapshot::isPrivateV4(const QString &address)
{
    const QStringList parts = address.split(QLatin1Char('.'));
    // An IPv6 address has no four dotted parts and ends here.
    if (parts.size() != 4)
        return false;
    bool firstOk = false;
    bool secondOk = false;
    const int first = parts[0].toInt(&firstOk);
    const int second = parts[1].toInt(&secondOk);
    if (!firstOk || !secondOk)
        return false;
    return first == 10 || (first == 192 && second == 168) ||
           (first == 172 && second >= 16 && second <= 31) ||
           (first == 100 && second >= 64 && second <= 127);
}

} // namespace bridge
