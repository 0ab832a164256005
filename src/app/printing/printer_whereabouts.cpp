/*
 * Compares what a printer search found with the printers already known, by address and by serial
 * number. One entry point looks for the address a known printer moved to and gives that or the
 * reason there is none; the other names the listed printer a found one belongs to. Nothing is kept
 * between calls, and both treat differently written forms of one IP address as equal.
 */
#include "printing/printer_whereabouts.h"

#include <QHostAddress>

#include <algorithm>

namespace bridge {

namespace {

// Tells modelOnly from notFound; it does not put an address among the matches.
bool sameModel(const PrinterIdentity &a, const PrinterIdentity &b)
{
    return a.modelId == b.modelId && a.model == b.model;
}

bool hasSerial(const std::optional<PrinterIdentity> &identity, const QString &serial)
{
    return identity && identity->serial && *identity->serial == serial;
}

} // namespace

bool sameAddress(const QString &a, const QString &b)
{
    const QHostAddress left(a.trimmed());
    const QHostAddress right(b.trimmed());
    // A host name parses to a null address, and two nulls must not pass for one address, so the
    // trimmed texts are compared then, case included.
    if (left.isNull() || right.isNull())
        return a.trimmed() == b.trimmed();
    return left.isEqual(right, QHostAddress::ConvertV4MappedToIPv4);
}

MovedPrinter movedPrinterAddress(const PrinterIdentity &known, const QList<FoundPrinter> &answers,
                                 const QStringList &taken, const QList<LocalSubnet> &subnets,
                                 const SearchRange &inRange)
{
    using Reason = MovedPrinter::Reason;
    if (!known.serial || known.serial->isEmpty())
        return {Reason::noSerial, std::nullopt};
    QStringList matches;
    bool modelSeen = false;
    for (const FoundPrinter &answer : answers) {
        if (hasSerial(answer.identity, *known.serial)) {
            const bool again =
                std::any_of(matches.cbegin(), matches.cend(), [&](const QString &match) {
                    return sameAddress(match, answer.address);
                });
            if (!again)
                matches.append(answer.address);
        } else if (answer.identity && sameModel(*answer.identity, known)) {
            modelSeen = true;
        }
    }
    if (matches.isEmpty())
        return {modelSeen ? Reason::modelOnly : Reason::notFound, std::nullopt};
    if (matches.size() > 1)
        return {Reason::serialTwice, std::nullopt};
    const QString &address = matches.first();
    if (std::any_of(taken.cbegin(), taken.cend(),
                    [&](const QString &other) { return sameAddress(other, address); }))
        return {Reason::addressTaken, std::nullopt};
    if (!withinSubnets(address, subnets, inRange))
        return {Reason::outsideSubnets, std::nullopt};
    return {Reason::found, address};
}

FoundMatch matchFound(const FoundPrinter &found, const QList<BusinessPrinter> &printers)
{
    // The whole list is tried by address first, so an address match on the last printer wins over
    // a serial match on the first.
    for (const BusinessPrinter &printer : printers) {
        if (sameAddress(printer.address, found.address))
            return {FoundMatch::Kind::byAddress, printer.id};
    }
    if (found.identity && found.identity->serial) {
        for (const BusinessPrinter &printer : printers) {
            if (printer.identity &&
                hasSerial(found.identity, printer.identity->serial.value_or(QString())))
                return {FoundMatch::Kind::byIdentity, printer.id};
        }
    }
    return {FoundMatch::Kind::notListed, std::nullopt};
}

} // namespace bridge
