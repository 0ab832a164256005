/*
 * Turns loosely typed JSON into Qt values and throws JsonTypeError when a present value has the
 * wrong type. The readers look a key up, let missing() sort out absent and null, then check the
 * type before converting, because Qt's own conversions would quietly give a default. The plain
 * string and integer readers rest on their optional forms, and integers pass through truncated().
 */
#include "models/json_fields.h"

#include <QJsonDocument>
#include <QLocale>
#include <QVariant>

#include <cmath>

namespace bridge::json {

namespace {

// Looking up an absent key yields undefined while an explicit null yields null, so both must be
// tested for the two to read alike.
bool missing(const QJsonValue &value)
{
    return value.isUndefined() || value.isNull();
}

// Being noreturn, it lets callers go straight on to the conversion after a failed check. The text
// reads like: "copies" is not a number.
[[noreturn]] void typeError(const QString &key, const char *expected)
{
    throw JsonTypeError(
        QStringLiteral("\"%1\" is not %2").arg(key, QLatin1String(expected)).toStdString());
}

} // namespace

qint64 truncated(const QJsonValue &value, const QString &what)
{
    if (!value.isDouble())
        typeError(what, "a number");
    // Integers that fit 64 bits are kept exact; only real fractions go through double.
    if (value.toVariant().typeId() == QMetaType::LongLong)
        return value.toInteger();
    // Truncation goes toward zero, so 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(value.toDouble());
    // 2^63 is exact in a double; beyond it no 64-bit integer stands for the value.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        typeError(what, "a number within 64 bits");
    // The cast is defined only because infinities, NaN and out-of-range values were turned away
    // above.
    return static_cast<qint64>(d);
}

QString text(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        // Integers are printed from their 64-bit form, since a double would lose digits above
        // 2^53.
        if (value.toVariant().typeId() == QMetaType::LongLong)
            return QString::number(value.toInteger());
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    // Undefined has no JSON text of its own and shares the one for null.
    return QStringLiteral("null");
}

// The fallback replaces only an absent or null value; an empty string that is present is returned
// as it is.
QString string(const QJsonObject &object, const QString &key, const QString &fallback)
{
    return optionalString(object, key).value_or(fallback);
}

std::optional<QString> optionalString(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (missing(value))
        return std::nullopt;
    if (!value.isString())
        typeError(key, "a string");
    return value.toString();
}

qint64 integer(const QJsonObject &object, const QString &key, qint64 fallback)
{
    return optionalInteger(object, key).value_or(fallback);
}

std::optional<qint64> optionalInteger(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (missing(value))
        return std::nullopt;
    return truncated(value, key);
}

bool boolean(const QJsonObject &object, const QString &key, bool fallback)
{
    const QJsonValue value = object.value(key);
    if (missing(value))
        return fallback;
    if (!value.isBool())
        typeError(key, "a boolean");
    return value.toBool();
}

QJsonObject object(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (missing(value))
        return {};
    if (!value.isObject())
        typeError(key, "an object");
    return value.toObject();
}

QJsonArray array(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (missing(value))
        return {};
    if (!value.isArray())
        typeError(key, "an array");
    return value.toArray();
}

// Goes through the integer reader, so a number beyond 64 bits throws here too.
void checkNumber(const QJsonObject &object, const QString &key)
{
    (void)optionalInteger(object, key);
}

void checkString(const QJsonObject &object, const QString &key)
{
    (void)optionalString(object, key);
}

} // namespace bridge::json
