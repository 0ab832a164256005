#pragma once

#include "platform/key_value_store.h"

#include <QJsonObject>
#include <QSet>

#include <memory>

namespace bridge {

class SecretCodec;

// KeyValueStore kept as one JSON object in a file. The file is read once, on
// construction; each change replaces it atomically and leaves it readable by
// its owner only. Values under `secretKeys` pass through `codec` at rest.
class JsonFileStore final : public KeyValueStore
{
public:
    JsonFileStore(QString filePath, QSet<QString> secretKeys, std::unique_ptr<SecretCodec> codec);
    ~JsonFileStore() override;

    // settings.json in the per-user application config folder, bridge token protected.
    static std::unique_ptr<JsonFileStore> openDefault();

    [[nodiscard]] std::optional<QJsonValue> value(const QString &key) const override;
    void setValue(const QString &key, const QJsonValue &value) override;
    bool remove(const QString &key) override;

    [[nodiscard]] QString filePath() const { return m_filePath; }

private:
    void write(const QJsonObject &values);

    QString m_filePath;
    QSet<QString> m_secretKeys;
    std::unique_ptr<SecretCodec> m_codec;
    QJsonObject m_values;
};

} // namespace bridge
