/*
 * Keeps secrets at rest as DPAPI blobs in Base64 behind a prefix. The prefix alone decides how a
 * stored string is read: with it the rest is decoded and unprotected, without it the string is
 * returned as it stands. A failure in either direction throws KeyValueStoreError.
 */
#include "platform/secret_codec.h"

#include "platform/key_value_store.h"
#include "platform/win32/dpapi.h"

#include <QByteArray>

namespace bridge {

namespace {
const QString prefix = QStringLiteral("dpapi:");

// Stored form: "dpapi:" and the Base64 of the DPAPI blob of the UTF-8 text.
class DpapiSecretCodec final : public SecretCodec
{
public:
    QString protect(const QString &plain) const override
    {
        // Empty text gets no prefix, so unprotect() hands it back unchanged.
        if (plain.isEmpty())
            return plain;
        const auto blob = win32::dpapiProtect(plain.toStdString());
        if (!blob)
            throw KeyValueStoreError("could not protect the secret for this user");
        // The size is passed along because a blob is binary and may contain zero bytes.
        const QByteArray bytes(blob->data(), static_cast<qsizetype>(blob->size()));
        return prefix + QString::fromLatin1(bytes.toBase64());
    }

    QString unprotect(const QString &stored) const override
    {
        if (!stored.startsWith(prefix))
            return stored; // written before protection, or empty
        // Strict decoding: one stray character is an error here instead of being skipped and
        // giving a different blob.
        const auto decoded = QByteArray::fromBase64Encoding(
            stored.mid(prefix.size()).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            throw KeyValueStoreError("the protected secret is not valid Base64");
        const auto plain = win32::dpapiUnprotect(decoded.decoded.toStdString());
        if (!plain)
            throw KeyValueStoreError("the protected secret cannot be read by this user");
        return QString::fromStdString(*plain);
    }
};
} // namespace

std::unique_ptr<SecretCodec> SecretCodec::platformDefault()
{
    return std::make_unique<DpapiSecretCodec>();
}

} // namespace bridge
