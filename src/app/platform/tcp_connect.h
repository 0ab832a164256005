#pragma once

#include "app_export.h"

#include <QHostAddress>
#include <QString>
#include <QTcpSocket>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace bridge {

class Clock;

// A TCP connection could not be opened: refused, no route, a local address
// that cannot be bound, or the time-out.
class TcpConnectError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Which addresses may be dialled; empty: any.
using DialRule = std::function<bool(const QString &address)>;

// Opens a TCP connection to host:port, its local end bound to `localAddress`
// when given, within `timeout` on `clock` (a name's lookup included). A name
// is looked up first and the connection made to the first address `dialable`
// takes, so what is dialled is what was checked.
APP_EXPORT QCoro::Task<std::unique_ptr<QTcpSocket>>
connectTcp(Clock &clock, QString host, quint16 port, std::optional<QHostAddress> localAddress,
           std::chrono::milliseconds timeout, DialRule dialable = {});

} // namespace bridge
