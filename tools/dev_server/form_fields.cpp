/*
 * Converts between form-encoded bytes and an ordered list of decoded name and value pairs. Parsing
 * and merging both ask has() before they append, so a name is held once and the first value wins.
 * Lookups are linear and compare names exactly, case included.
 */
#include "form_fields.h"

#include <QByteArray>
#include <QUrl>

#include <algorithm>

namespace bridge::dev {

namespace {
QString decoded(QByteArrayView part)
{
    QByteArray bytes = part.toByteArray();
    bytes.replace('+', ' '); // before the escapes, so that %2B stays a plus sign
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}
} // namespace

FormFields FormFields::parse(QByteArrayView encoded)
{
    FormFields fields;
    // The split parts own their bytes and live until the loop ends, so the views into them stay
    // valid.
    for (const QByteArrayView field : encoded.toByteArray().split('&')) {
        if (field.isEmpty())
            continue;
        const qsizetype equals = field.indexOf('=');
        const QString name = decoded(equals < 0 ? field : field.first(equals));
        // Only the first equals sign divides: "a=b=c" gives "a" and "b=c". Without one, the whole
        // part is a name with a null value, which has() still finds.
        const QString value = equals < 0 ? QString() : decoded(field.sliced(equals + 1));
        if (!fields.has(name))
            fields.m_fields.append({name, value});
    }
    return fields;
}

QByteArray FormFields::encode(const QList<std::pair<QString, QString>> &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        // A "+" left as it is would come back a blank.
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

void FormFields::add(const FormFields &more)
{
    for (const auto &[name, value] : more.m_fields) {
        if (!has(name))
            m_fields.append({name, value});
    }
}

bool FormFields::has(const QString &name) const
{
    return std::any_of(m_fields.cbegin(), m_fields.cend(),
                       [&](const auto &field) { return field.first == name; });
}

QString FormFields::value(const QString &name) const
{
    for (const auto &[given, value] : m_fields) {
        if (given == name)
            return value;
    }
    return {};
}

} // namespace bridge::dev
