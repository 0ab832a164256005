#pragma once

#include "app_export.h"

#include <QString>

#include <memory>

namespace bridge {

// Protects a secret for storage at rest. Where the platform has no per-user
// protection the text is kept as it is and the file's owner-only permissions
// guard it.
class APP_EXPORT SecretCodec
{
public:
    virtual ~SecretCodec() = default;
    [[nodiscard]] virtual QString protect(const QString &plain) const = 0;
    // Throws KeyValueStoreError when the stored text cannot be unprotected.
    [[nodiscard]] virtual QString unprotect(const QString &stored) const = 0;

    // The platform's codec.
    static std::unique_ptr<SecretCodec> platformDefault();
};

} // namespace bridge
