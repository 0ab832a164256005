#pragma once

#include "app_export.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace bridge {

class Clock;

struct NetworkInterfaceInfo
{
    bool isLoopback = false;
    QStringList ipv4Addresses;
};

// A live subscription to connectivity changes; destroying it unsubscribes.
class APP_EXPORT NetworkSubscription
{
public:
    virtual ~NetworkSubscription() = default;
};

// The machine's connectivity service and interface listing.
class APP_EXPORT NetworkPlatform
{
public:
    virtual ~NetworkPlatform() = default;

    // Active connection kinds, named wifi, ethernet, mobile, vpn, bluetooth,
    // satellite, other or none. May throw.
    virtual QCoro::Task<QStringList> activeKinds() = 0;
    // Every interface with its IPv4 addresses. May throw.
    virtual QCoro::Task<QList<NetworkInterfaceInfo>> interfaces() = 0;
    // `onChange` on every change signal, `onError` on an error of the signal
    // source. Throws when no change source can be had.
    virtual std::unique_ptr<NetworkSubscription>
    subscribe(std::function<void()> onChange, std::function<void(QString)> onError) = 0;

    // QNetworkInterface and QNetworkInformation, with timers on `clock`.
    static std::unique_ptr<NetworkPlatform> create(Clock &clock);
};

} // namespace bridge
