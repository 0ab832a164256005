#pragma once

#include "app_export.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace bridge {

// What a printer reports of itself through the ESC/POS real-time status requests.
struct PrinterStatus
{
    bool offline = false;
    bool coverOpen = false;
    bool paperOut = false;
    bool paperLow = false;
    bool error = false;
    // Paper out, cover open, offline or an error: no job byte goes out.
    [[nodiscard]] bool blocksPrinting() const { return offline || coverOpen || paperOut || error; }
    bool operator==(const PrinterStatus &) const = default;
};

namespace escpos {

// DLE EOT 1, 2, 3, 4: printer, offline cause, error cause, paper roll sensor; one byte back each.
[[nodiscard]] QByteArray statusRequest();
constexpr qsizetype statusReplySize = 4;
// The replies in the order asked (1 to 4 bytes may have arrived). None when the first byte is
// missing or is no status byte (fixed bits: bit 0 and 7 clear, bit 1 and 4 set); a later byte
// that is malformed or missing adds nothing.
[[nodiscard]] APP_EXPORT std::optional<PrinterStatus> decodeStatus(QByteArrayView reply);
// The four reply bytes a printer in `status` sends (for the fakes and the dev server).
[[nodiscard]] APP_EXPORT QByteArray statusReply(const PrinterStatus &status);

} // namespace escpos
} // namespace bridge
