// Pairing links as the operating system hands them over: a code comes out
// only from a quorvelin pair link, upper-cased and without surrounding blanks.
#include "fuzz_support.h"
#include "platform/single_instance.h"
#include "pairing/pairing_service.h"

#include <cstdlib>

using namespace bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));
    const std::optional<QString> code = PairingService::codeFromDeepLink(text);
    if (code && (code->isEmpty() || *code != code->toUpper() || *code != code->trimmed()))
        std::abort();
    const std::optional<QString> link = SingleInstance::linkIn(text.split(QChar(u'\n')));
    if (link && !link->startsWith(QLatin1String("quorvelin:"), Qt::CaseInsensitive))
        std::abort();
    return 0;
}
