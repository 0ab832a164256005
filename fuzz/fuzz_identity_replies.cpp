// What a printer sends back to GS I: read without fault whatever it is;
// garbage gives no identity, what was garbage in part stays garbage as more
// arrives, and an identity read is one a printer could have sent.
#include "fuzz_support.h"
#include "printing/printer_identity.h"

#include <cstdlib>

using namespace bridge;

namespace {

void check(bool holds)
{
    if (!holds)
        std::abort();
}

bool printable(const std::optional<QString> &text)
{
    if (!text)
        return true;
    if (text->isEmpty() || text->size() > escpos::identityTextLimit)
        return false;
    for (const QChar c : *text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    const escpos::IdentityReading reading = escpos::readIdentity(input);
    check(!(reading.garbled && reading.identity));
    check(!(reading.garbled && reading.whole));
    if (reading.identity) {
        const PrinterIdentity &identity = *reading.identity;
        check(identity.modelId.has_value());
        check(printable(identity.firmware) && printable(identity.maker) &&
              printable(identity.model) && printable(identity.serial));
        const escpos::IdentityReading again = escpos::readIdentity(escpos::identityReply(identity));
        check(again.whole && again.identity == identity);
    }
    // The bridge reads again as each part arrives: a part that was garbage
    // cannot turn into an answer.
    if (input.size() <= escpos::identityReplyLimit) {
        for (qsizetype cut = 0; cut < input.size(); ++cut) {
            const escpos::IdentityReading part = escpos::readIdentity(input.first(cut));
            if (part.garbled)
                check(reading.garbled);
            if (part.whole)
                check(reading.whole && reading.identity == part.identity);
        }
    }
    return 0;
}
