#pragma once

#include "app_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace bridge {

// Who a printer says it is, through ESC/POS GS I. Each field is one the
// printer gave; a printer without the text answers gives the model id alone.
struct APP_EXPORT PrinterIdentity
{
    std::optional<quint8> modelId;   // GS I 1
    std::optional<QString> firmware; // GS I 65
    std::optional<QString> maker;    // GS I 66
    std::optional<QString> model;    // GS I 67
    std::optional<QString> serial;   // GS I 68

    [[nodiscard]] QJsonObject toJson() const;
    // None when `json` holds no model id; fields of another type are left out.
    [[nodiscard]] static std::optional<PrinterIdentity> fromJson(const QJsonObject &json);
    bool operator==(const PrinterIdentity &) const = default;
};

namespace escpos {

// The longest text a printer gives for one GS I question.
constexpr qsizetype identityTextLimit = 80;
// The most a whole identity answer takes, with room for unasked status.
constexpr qsizetype identityReplyLimit = 512;

// GS I 1, then GS I 65 to 68 each followed by GS I 1 again: the model id
// byte can be told from a text answer, so each one closes the answer before
// it and a question a printer ignores leaves a field out, not the rest out of step.
[[nodiscard]] APP_EXPORT QByteArray identityRequest();

// What has come back to identityRequest() so far.
struct IdentityReading
{
    // Every answer is in.
    bool whole = false;
    // A byte that is no answer, answers out of step, or too much: no identity.
    bool garbled = false;
    // The model id and the fields whose answers are whole; none when garbled
    // or without the model id.
    std::optional<PrinterIdentity> identity;
};

// Reads the replies in order. Real-time status bytes and the four-byte
// automatic status, where they come between answers, are skipped.
[[nodiscard]] APP_EXPORT IdentityReading readIdentity(QByteArrayView reply);

// What a printer with `identity` sends back to identityRequest(); its
// missing fields are questions it ignores (for the fakes and the dev server).
[[nodiscard]] APP_EXPORT QByteArray identityReply(const PrinterIdentity &identity);

} // namespace escpos
} // namespace bridge
