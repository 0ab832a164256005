#pragma once

#include "app_export.h"

#include <QJsonValue>
#include <QString>

#include <optional>
#include <stdexcept>

namespace bridge {

// Reading or writing the per-user store failed.
class APP_EXPORT KeyValueStoreError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The per-user key-value store: strings, flags and string lists by key,
// loaded once, every change written through to disk. Failures throw
// KeyValueStoreError.
class APP_EXPORT KeyValueStore
{
public:
    virtual ~KeyValueStore() = default;

    [[nodiscard]] virtual std::optional<QJsonValue> value(const QString &key) const = 0;
    virtual void setValue(const QString &key, const QJsonValue &value) = 0;
    // True when the key was there.
    virtual bool remove(const QString &key) = 0;
};

} // namespace bridge
