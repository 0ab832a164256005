/*
 * Decides from the text alone, without any lookup, whether a host may be dialled as a printer.
 * Address literals are judged by their kind, everything else by host name syntax, and loopback is
 * allowed only when the server is local.
 */
#include "printing/printer_address.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace bridge {

namespace {

// Letters, digits and hyphens, a label at most 63 long, not starting or
// ending with a hyphen; nothing a lookup or a shell could read otherwise.
bool isHostName(const QString &host)
{
    // The optional group admits one-character labels; 1 + 61 + 1 gives the limit of 63.
    static const QRegularExpression label(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    if (host.isEmpty() || host.size() > 253)
        return false;
    // Empty parts are kept, so "bar..lan" and "bar." fail on an empty label.
    const QStringList labels = host.split(QLatin1Char('.'));
    for (const QString &each : labels) {
        if (!label.match(each).hasMatch())
            return false;
    }
    return true;
}

bool isMetadataService(const QHostAddress &address)
{
    return address == QHostAddress(QStringLiteral("169.254.169.254")) ||
           address == QHostAddress(QStringLiteral("fd00:ec2::254"));
}

} // namespace

bool isPrinterAddress(const QString &host, bool serverIsLocal)
{
    QHostAddress address;
    if (address.setAddress(host)) {
        // An IPv4 address written as IPv6 is judged as itself.
        bool isV4 = false;
        const quint32 v4 = address.toIPv4Address(&isV4);
        if (isV4)
            address = QHostAddress(v4);
        // These are refused even for a local server, as is an IPv6 address with a zone, such as
        // fe80::1%eth0.
        if (address.isNull() || address == QHostAddress(QHostAddress::AnyIPv4) ||
            address == QHostAddress(QHostAddress::AnyIPv6) || address.isBroadcast() ||
            address.isMulticast() || isMetadataService(address) || !address.scopeId().isEmpty())
            return false;
        return serverIsLocal || !address.isLoopback();
    }
    if (!isHostName(host))
        return false;
    // Case is ignored, and the dot matters: "Bar.LOCALHOST" is local, "mylocalhost" is not.
    const QString lower = host.toLower();
    const bool local =
        lower == QLatin1String("localhost") || lower.endsWith(QLatin1String(".localhost"));
    return serverIsLocal || !local;
}

NotAPrinterAddress::NotAPrinterAddress(const QString &host)
    : std::runtime_error(QStringLiteral("%1 is not a printer address").arg(host).toStdString())
{
}

QString notAPrinterAddressText(const QString &name, const QString &host)
{
    return QStringLiteral("%1's address (%2) is not a printer address.").arg(name, host);
}

} // namespace bridge
