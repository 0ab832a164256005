/*
 * Supplies platformDefault() with a codec that returns its input unchanged both ways, so what gets
 * stored is the plain text.
 */
#include "platform/secret_codec.h"

namespace bridge {

namespace {
class PlainSecretCodec final : public SecretCodec
{
public:
    QString protect(const QString &plain) const override { return plain; }
    QString unprotect(const QString &stored) const override { return stored; }
};
} // namespace

std::unique_ptr<SecretCodec> SecretCodec::platformDefault()
{
    return std::make_unique<PlainSecretCodec>();
}

} // namespace bridge
