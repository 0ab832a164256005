#pragma once

#include "app_export.h"
#include "platform/tcp_connect.h"
#include "printing/printer_identity.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace bridge {

class Clock;

// How long a printer that answered its state may take to say who it is.
constexpr std::chrono::milliseconds identityAnswerWait{1000};

// Asks the printer at host:port who it is, on a connection of its own that
// carries no job byte. Only a device that answers an ESC/POS status request
// first is asked GS I: any other on the raw port (an office printer) would
// print the letters. None when it cannot be reached, does not answer or
// answers garbage; never fails. Keeps its own copies, so the caller may go.
APP_EXPORT QCoro::Task<std::optional<PrinterIdentity>>
askIdentity(Clock &clock, QString host, quint16 port, std::chrono::milliseconds connectTimeout,
            DialRule dialable = {});

} // namespace bridge
