#pragma once

#include "app_export.h"
#include "platform/key_value_store.h"

#include <QJsonObject>
#include <QSet>

#include <functional>
#include <memory>

namespace bridge {

class SecretCodec;

// KeyValueStore kept as one JSON object in a file. The file is read once, on
// construction; each change replaces it atomically and leaves it readable by
// its owner only. Values under `secretKeys` pass through `codec` at rest.
//
// A damaged file (not JSON, not an object, a secret that cannot be
// unprotected, or values the owner's check rejects) does not stop the
// program: it is moved aside under a timestamped name beside itself (copies
// set aside before are removed, as each may hold a token), one debug line
// says so, and the store starts empty.
class APP_EXPORT JsonFileStore final : public KeyValueStore
{
public:
    // Why the stored values are not what the owner keeps there; empty when
    // they are.
    using Check = std::function<QString(const QJsonObject &values)>;

    JsonFileStore(QString filePath, QSet<QString> secretKeys, std::unique_ptr<SecretCodec> codec,
                  Check check = {});
    ~JsonFileStore() override;

    // The per-user application config folder: settings.json and what is kept beside it.
    [[nodiscard]] static QString defaultFolder();
    // settings.json in defaultFolder(), bridge token protected.
    static std::unique_ptr<JsonFileStore> openDefault(Check check = {});

    [[nodiscard]] std::optional<QJsonValue> value(const QString &key) const override;
    void setValue(const QString &key, const QJsonValue &value) override;
    bool remove(const QString &key) override;

    [[nodiscard]] QString filePath() const { return m_filePath; }

private:
    // Why the file's text cannot be used; empty when it can.
    QString damageIn(const QByteArray &text, const Check &check);
    void setAside(const QString &reason);
    void write(const QJsonObject &values);

    QString m_filePath;
    QSet<QString> m_secretKeys;
    std::unique_ptr<SecretCodec> m_codec;
    QJsonObject m_values;
};

} // namespace bridge
