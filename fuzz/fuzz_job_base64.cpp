// A job's escpos text: strict Base64 or a clear error, and decoding what it
// encoded gives the bytes back.
#include "fuzz_support.h"
#include "models/print_job.h"

#include <cstdlib>

using namespace bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    PrintJob job;
    job.escpos = QString::fromLatin1(input);
    try {
        (void)job.bytes();
    } catch (const Base64FormatError &) {
    }
    job.escpos = QString::fromLatin1(input.toBase64());
    if (job.bytes() != input)
        std::abort();
    return 0;
}
