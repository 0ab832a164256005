#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace bridge {

class Clock;

// Writing a job to a printer that did accept the connection failed.
class PrinterWriteError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Delivers one job's bytes to one printer.
class PrinterTransport
{
public:
    virtual ~PrinterTransport() = default;
    // Fails with PrinterUnreachable when the printer could not be reached,
    // with any other error when the bytes could not be delivered. The call
    // may outlive the transport.
    virtual QCoro::Task<> send(QByteArray bytes) const = 0;
};

// Sends one job's bytes to a network printer over one TCP connection.
class LanPrinterService final : public PrinterTransport
{
public:
    static constexpr quint16 rawPort = 9100;
    static constexpr std::chrono::milliseconds connectTimeout{std::chrono::seconds(5)};
    // A printer that takes no byte for this long (paper out, jammed) fails the
    // job instead of holding the queue forever.
    static constexpr std::chrono::milliseconds stallTimeout{std::chrono::seconds(30)};
    // How long the closing side waits for the printer to close its end.
    static constexpr std::chrono::milliseconds closeWait{std::chrono::seconds(1)};

    LanPrinterService(QString host, quint16 port, std::optional<QHostAddress> sourceAddress,
                      Clock &clock);

    [[nodiscard]] const QString &host() const { return m_host; }
    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] const std::optional<QHostAddress> &sourceAddress() const
    {
        return m_sourceAddress;
    }

    // Completes once every byte is written and the connection closed. Fails
    // with PrinterUnreachable when no connection could be made, with
    // PrinterWriteError when writing failed. The call keeps its own copy of
    // what it needs, so the service may be dropped while it runs.
    QCoro::Task<> send(QByteArray bytes) const override;

private:
    QString m_host;
    quint16 m_port;
    std::optional<QHostAddress> m_sourceAddress;
    Clock *m_clock;
};

} // namespace bridge
