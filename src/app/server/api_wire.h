#pragma once

#include "app_export.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <utility>

namespace bridge {

struct HttpRequest;
struct HttpResponse;

// Pure helpers of the bridge API's wire format.
namespace wire {

using OrderedJson = QList<std::pair<QString, QJsonValue>>;

// A JSON object as compact UTF-8 text with its keys in the given order
// (QJsonObject would sort them).
[[nodiscard]] APP_EXPORT QByteArray encodeObject(const OrderedJson &members);
// The headers of every bridge API call that carries the token; the token
// itself goes only to the scheme, host and port the call was made for.
void setTokenHeaders(HttpRequest &request, const QString &token);

// Any JSON value as compact UTF-8 text.
[[nodiscard]] QByteArray encodeValue(const QJsonValue &value);

// The body as text: UTF-8 for application/json without a charset, the
// declared charset when known, Latin-1 otherwise. Throws std::runtime_error
// when the bytes are not valid in the chosen encoding.
[[nodiscard]] APP_EXPORT QString bodyText(const HttpResponse &response);

// The text as a JSON object; anything else (blank, not JSON, not an object)
// gives an empty object. Never fails.
[[nodiscard]] APP_EXPORT QJsonObject decode(const QString &text);

} // namespace wire
} // namespace bridge
