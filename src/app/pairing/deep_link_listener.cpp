/*
 * Feeds pairing codes found in links to one handler. start() first delivers the links already held
 * by the source, within the call itself, then subscribes to later ones until stop() or
 * destruction.
 */
#include "pairing/deep_link_listener.h"

#include "platform/single_instance.h"
#include "pairing/pairing_service.h"

namespace bridge {

DeepLinkListener::DeepLinkListener(SingleInstance &source) : m_source(source) {}

DeepLinkListener::~DeepLinkListener()
{
    stop();
}

namespace {
// A link's code to the handler; a failure goes nowhere.
void deliver(const DeepLinkListener::CodeHandler &onCode, const QString &link)
{
    // The catch also covers the handler, so what it throws is lost too.
    try {
        if (const auto code = PairingService::codeFromDeepLink(link))
            onCode(*code);
    } catch (...) {
    }
}
} // namespace

void DeepLinkListener::start(CodeHandler onCode)
{
    // Drops an earlier subscription, so a second start() replaces the handler instead of adding
    // one.
    stop();
    if (const auto &link = m_source.launchingLink())
        deliver(onCode, *link);
    for (const QString &link : m_source.takeWaitingLinks())
        deliver(onCode, link);
    // The handler is moved into the lambda only now, after the deliveries above have used it. The
    // connection's context is the source, not this object, so it lasts until stop() breaks it.
    m_subscription = QObject::connect(
        &m_source, &SingleInstance::linkReceived, &m_source,
        [onCode = std::move(onCode)](const QString &link) { deliver(onCode, link); });
}

void DeepLinkListener::stop()
{
    QObject::disconnect(m_subscription);
    m_subscription = {};
}

} // namespace bridge
