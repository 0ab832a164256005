#pragma once

#include "app_export.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace bridge {

// A key of a server response holds a value of the wrong type.
class APP_EXPORT JsonTypeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Type-checked reads of one key of a decoded JSON object. An absent or null key
// gives the default (or none); a value of another type throws JsonTypeError.
// Numbers read as integers drop their fraction.
namespace json {

[[nodiscard]] QString string(const QJsonObject &object, const QString &key,
                             const QString &fallback = {});
[[nodiscard]] std::optional<QString> optionalString(const QJsonObject &object, const QString &key);
[[nodiscard]] qint64 integer(const QJsonObject &object, const QString &key, qint64 fallback);
[[nodiscard]] std::optional<qint64> optionalInteger(const QJsonObject &object, const QString &key);
[[nodiscard]] bool boolean(const QJsonObject &object, const QString &key, bool fallback);
// An absent or null object or array reads as an empty one.
[[nodiscard]] QJsonObject object(const QJsonObject &object, const QString &key);
[[nodiscard]] QJsonArray array(const QJsonObject &object, const QString &key);
// Reads and drops a key: only its type is checked.
void checkNumber(const QJsonObject &object, const QString &key);
void checkString(const QJsonObject &object, const QString &key);

// A JSON number as a 64-bit integer, fraction dropped; throws for anything else.
[[nodiscard]] qint64 truncated(const QJsonValue &value, const QString &what);
// A JSON value's text form: strings as they are, other values as JSON text.
[[nodiscard]] QString text(const QJsonValue &value);

} // namespace json
} // namespace bridge
