#pragma once

#include "app_export.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace bridge {

// A job's escpos text is not valid Base64.
class APP_EXPORT Base64FormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A queued print job as pulled from the server.
struct APP_EXPORT PrintJob
{
    qint64 id = 0;
    std::optional<qint64> printerId;
    std::optional<QString> ip;
    std::optional<QString> escpos;

    // The job's bytes: empty without escpos, else its strict Base64 decoding.
    // Throws Base64FormatError.
    [[nodiscard]] QByteArray bytes() const;

    // Throws JsonTypeError, also when `id` is absent or null.
    static PrintJob fromJson(const QJsonObject &json);
};

} // namespace bridge
