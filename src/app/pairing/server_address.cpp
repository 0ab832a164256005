/*
 * Turns what a person typed into a URL string in one normal form, or refuses it. The text is cut
 * into scheme, authority and path, then the authority into host and port, and each piece is
 * checked on its own before QUrl puts them together. The checks come first because QUrl by itself
 * takes more than they allow. No name is looked up, and nothing is kept between calls but the
 * compiled patterns.
 */
#include "pairing/server_address.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace bridge {

namespace {

// Dotted quads only: QHostAddress would also take "127.1" or "0x7f.1",
// forms that a person rarely means and a resolver reads differently.
bool isIPv4Literal(const QString &host)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})")));
    const QRegularExpressionMatch match = form.match(host);
    if (!match.hasMatch())
        return false;
    for (int i = 1; i <= 4; ++i) {
        if (match.captured(i).toInt() > 255)
            return false;
    }
    return true;
}

// Letters, digits and inner hyphens per label; a last label of digits only
// is a mistyped IP literal, not a name.
bool isHostName(const QString &host)
{
    // A first character, up to 61 inner ones and a last one keep each label within the 63 that DNS
    // allows.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)*"
                       "[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?")));
    static const QRegularExpression digitsOnly(QStringLiteral("(^|\\.)\\d+$"));
    return host.size() <= 253 && form.match(host).hasMatch() && !digitsOnly.match(host).hasMatch();
}

// 1–65535, digits only.
std::optional<int> parsePort(const QString &text)
{
    static const QRegularExpression form(
        QRegularExpression::anchoredPattern(QStringLiteral("\\d{1,5}")));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    // At most five digits get here, so the number fits an int: 99999 converts and is then refused
    // by the range.
    const int port = text.toInt();
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

} // namespace

std::optional<QString> parseServerAddress(const QString &typed)
{
    const QString text = typed.trimmed();
    for (const QChar c : text) {
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return std::nullopt;
    }

    QString scheme = QStringLiteral("https");
    QString rest = text;
    const qsizetype schemeEnd = text.indexOf(QLatin1String("://"));
    if (schemeEnd >= 0) {
        scheme = text.left(schemeEnd).toLower();
        rest = text.mid(schemeEnd + 3);
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            return std::nullopt;
    }

    // A server may live under a base path; a query or fragment is no part of
    // a server's address.
    static const QRegularExpression authorityEnd(QStringLiteral("[/?#]"));
    // Each segment needs a character, so "/a//b" is refused. A query or fragment is refused too:
    // its mark is still in this text and fits no segment.
    static const QRegularExpression pathForm(
        QRegularExpression::anchoredPattern(QStringLiteral("(/[A-Za-z0-9._~-]+)*/?")));
    const qsizetype end = rest.indexOf(authorityEnd);
    const QString authority = end < 0 ? rest : rest.left(end);
    QString path = end < 0 ? QString() : rest.mid(end);
    if (!pathForm.match(path).hasMatch())
        return std::nullopt;
    if (path.endsWith(u'/'))
        path.chop(1);

    QString host;
    QString portText;
    bool hasPort = false;
    // An IPv6 literal has colons of its own, so the brackets show where it ends: "[::1]:8443"
    // gives the literal "::1" and the port text "8443".
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        const QString literal = authority.mid(1, close - 1);
        const QString after = authority.mid(close + 1);
        QHostAddress address;
        if (!address.setAddress(literal) || address.protocol() != QAbstractSocket::IPv6Protocol ||
            literal.contains(u'%'))
            return std::nullopt;
        // Written back from the parsed address, so different spellings of one address give the
        // same text.
        host = address.toString();
        if (!after.isEmpty()) {
            if (!after.startsWith(u':'))
                return std::nullopt;
            hasPort = true;
            portText = after.mid(1);
        }
    } else {
        // The first colon splits: "shop:80:1" leaves "80:1" as the port text, which parsePort
        // refuses.
        const qsizetype colon = authority.indexOf(u':');
        host = colon < 0 ? authority : authority.left(colon);
        if (colon >= 0) {
            hasPort = true;
            portText = authority.mid(colon + 1);
        }
        if (!isIPv4Literal(host) && !isHostName(host))
            return std::nullopt;
        host = host.toLower();
    }

    QUrl url;
    url.setScheme(scheme);
    url.setHost(host, QUrl::StrictMode);
    // The flag keeps "shop:" apart from "shop": the first has an empty port text and is refused,
    // the second simply has no port.
    if (hasPort) {
        const std::optional<int> port = parsePort(portText);
        if (!port)
            return std::nullopt;
        url.setPort(*port);
    }
    url.setPath(path);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url.toString();
}

QString notAServerAddressText(const QString &typed)
{
    return QStringLiteral("This is not a server address: %1").arg(typed.trimmed());
}

} // namespace bridge
