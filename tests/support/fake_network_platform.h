#pragma once

#include "platform/clock.h"
#include "platform/network_platform.h"

#include <functional>
#include <stdexcept>

namespace bridge::test {

// A NetworkPlatform whose answers and change signals the test sets. The state
// lives in a shared Script so the test keeps a handle after handing the
// platform to a monitor.
class FakeNetworkPlatform final : public NetworkPlatform
{
public:
    struct Script
    {
        QStringList kinds;
        QList<NetworkInterfaceInfo> interfaces;
        bool kindsFail = false;
        bool interfacesFail = false;
        // Answers the interface listing only after this long on `clock`.
        Clock *clock = nullptr;
        std::chrono::milliseconds interfacesDelay{0};
        bool subscribeFails = false;
        int reads = 0;
        std::function<void()> onChange;
        std::function<void(QString)> onError;

        void signal() const
        {
            if (onChange)
                onChange();
        }
    };

    explicit FakeNetworkPlatform(std::shared_ptr<Script> script) : m_script(std::move(script)) {}

    QCoro::Task<QStringList> activeKinds() override
    {
        if (m_script->kindsFail)
            throw std::runtime_error("connectivity service failed");
        // A copy: GCC 12 moves from a member named in co_return.
        QStringList kinds = m_script->kinds;
        co_return kinds;
    }

    QCoro::Task<QList<NetworkInterfaceInfo>> interfaces() override
    {
        auto script = m_script;
        ++script->reads;
        if (script->interfacesFail)
            throw std::runtime_error("no interface list");
        if (script->interfacesDelay.count() > 0)
            co_await script->clock->sleep(script->interfacesDelay);
        QList<NetworkInterfaceInfo> interfaces = script->interfaces;
        co_return interfaces;
    }

    std::unique_ptr<NetworkSubscription> subscribe(std::function<void()> onChange,
                                                   std::function<void(QString)> onError) override
    {
        if (m_script->subscribeFails)
            throw std::runtime_error("no connectivity backend");
        m_script->onChange = std::move(onChange);
        m_script->onError = std::move(onError);
        struct Sub final : NetworkSubscription
        {
            std::shared_ptr<Script> script;
            ~Sub() override { script->onChange = {}; }
        };
        auto sub = std::make_unique<Sub>();
        sub->script = m_script;
        return sub;
    }

private:
    std::shared_ptr<Script> m_script;
};

} // namespace bridge::test
