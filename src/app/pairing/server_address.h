#pragma once

#include "app_export.h"

#include <QString>

#include <optional>

namespace bridge {

// The server a typed address names, as "scheme://host[:port]": http or
// https, a host name or an IP literal, an optional port, nothing after but
// "/". A bare host gets https. Anything else is no server address, refused
// before a name is looked up or a request is made. Surrounding blanks are
// dropped, as a paste often brings them; blanks inside are refused.
[[nodiscard]] APP_EXPORT std::optional<QString> parseServerAddress(const QString &typed);

// What the screen says of a refused address.
[[nodiscard]] APP_EXPORT QString notAServerAddressText(const QString &typed);

} // namespace bridge
