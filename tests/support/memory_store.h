/*
 * Holds the settings in a public JSON object that a test can fill or inspect directly.
 */
#pragma once

#include "platform/key_value_store.h"

#include <QJsonObject>

namespace bridge::test {

// A per-user store in memory.
class MemoryStore final : public KeyValueStore
{
public:
    std::optional<QJsonValue> value(const QString &key) const override
    {
        // Checked first so that a stored JSON null comes back as a value and only a missing key as
        // nullopt.
        if (!values.contains(key))
            return std::nullopt;
        return values.value(key);
    }
    void setValue(const QString &key, const QJsonValue &value) override { values[key] = value; }
    bool remove(const QString &key) override
    {
        const bool had = values.contains(key);
        values.remove(key);
        return had;
    }

    QJsonObject values;
};

} // namespace bridge::test
