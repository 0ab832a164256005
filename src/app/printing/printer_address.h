#pragma once

#include "app_export.h"

#include <QString>

#include <stdexcept>

namespace bridge {

// Whether a printer can have `host` for its address: an IPv4 or IPv6
// literal, or a valid host name, but never an address no printer has
// (unspecified, broadcast, multicast, a cloud's metadata service) and never
// this computer itself, unless the server is on this computer too (as the
// development server and its printers are): a server elsewhere must not
// point the bridge at this computer's own services.
[[nodiscard]] APP_EXPORT bool isPrinterAddress(const QString &host, bool serverIsLocal);

// What a transport for such an address throws: nothing was dialled.
class APP_EXPORT NotAPrinterAddress : public std::runtime_error
{
public:
    explicit NotAPrinterAddress(const QString &host);
};

// "Bar's address (127.0.0.1) is not a printer address."
[[nodiscard]] QString notAPrinterAddressText(const QString &name, const QString &host);

} // namespace bridge
