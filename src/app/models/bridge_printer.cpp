/*
 * Builds a printer from the server's JSON and makes changed copies once its reachability is known,
 * leaving the original as it was.
 */
#include "models/bridge_printer.h"

#include "models/json_fields.h"

namespace bridge {

BridgePrinter BridgePrinter::copyWith(bool clearSourceAddress, bool nowReachable,
                                      std::optional<QHostAddress> newSourceAddress) const
{
    BridgePrinter copy = *this;
    copy.reachable = nowReachable;
    if (clearSourceAddress)
        copy.sourceAddress.reset();
    else if (newSourceAddress)
        copy.sourceAddress = std::move(newSourceAddress);
    return copy;
}

BridgePrinter BridgePrinter::fromJson(const QJsonObject &json)
{
    // reachable and sourceAddress keep their defaults, as the JSON is not asked for them. A
    // missing paper_width_mm gives 80.
    BridgePrinter printer;
    printer.id = json::integer(json, QStringLiteral("id"), 0);
    printer.name = json::string(json, QStringLiteral("name"));
    printer.outletId = json::optionalInteger(json, QStringLiteral("outlet_id"));
    printer.ip = json::optionalString(json, QStringLiteral("ip"));
    printer.paperWidthMm = json::integer(json, QStringLiteral("paper_width_mm"), 80);
    return printer;
}

} // namespace bridge
