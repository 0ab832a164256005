#pragma once

#include "app_export.h"
#include "platform/local_subnets.h"
#include "printing/printer_identity.h"
#include "printing/printer_search.h"
#include "printing/search_range.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace bridge {

// Where a printer that stopped answering went, by its serial number alone.
struct MovedPrinter
{
    enum class Reason {
        found,          // `address` is where it answers now
        noSerial,       // it never gave a serial number: a model is no one printer
        notFound,       // nothing answered with its serial number
        modelOnly,      // only printers of its model, with another serial or none
        serialTwice,    // two printers answered with its serial number
        addressTaken,   // it answers at an address another printer of the business has
        outsideSubnets, // it answers outside the subnets of this computer
    };
    Reason reason = Reason::notFound;
    std::optional<QString> address; // with Reason::found
    bool operator==(const MovedPrinter &) const = default;
};

// `known`: who the printer said it was. `answers`: what a search found.
// `taken`: the addresses the business's other printers have. Follows only
// exactly one answer with its serial number, at an address no other
// printer has, inside a subnet of this computer (`subnets`, `inRange`).
[[nodiscard]] APP_EXPORT MovedPrinter movedPrinterAddress(const PrinterIdentity &known,
                                                          const QList<FoundPrinter> &answers,
                                                          const QStringList &taken,
                                                          const QList<LocalSubnet> &subnets,
                                                          const SearchRange &inRange);

// A printer of the business, as a search's results are matched against them.
struct BusinessPrinter
{
    qint64 id = 0;
    QString address; // where the server says it is
    std::optional<PrinterIdentity> identity;
};

// Whether a found printer is one of the business's.
struct FoundMatch
{
    enum class Kind {
        byAddress,  // a printer of the business has its address
        byIdentity, // its serial number is one a printer of the business gave, at another address
        notListed,  // not in the business's list
    };
    Kind kind = Kind::notListed;
    std::optional<qint64> printerId;
    bool operator==(const FoundMatch &) const = default;
};

[[nodiscard]] APP_EXPORT FoundMatch matchFound(const FoundPrinter &found,
                                               const QList<BusinessPrinter> &printers);

// Whether two address texts name one IPv4 address.
[[nodiscard]] APP_EXPORT bool sameAddress(const QString &a, const QString &b);

} // namespace bridge
