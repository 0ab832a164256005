#pragma once

#include "app_export.h"

#include <QMetaObject>
#include <QString>

#include <functional>

namespace bridge {

class SingleInstance;

// Delivers the pairing codes of links: the one the program was launched
// with, and those handed over by later launches. Silent on every failure.
class APP_EXPORT DeepLinkListener
{
public:
    using CodeHandler = std::function<void(const QString &code)>;

    explicit DeepLinkListener(SingleInstance &source);
    ~DeepLinkListener();
    DeepLinkListener(const DeepLinkListener &) = delete;
    DeepLinkListener &operator=(const DeepLinkListener &) = delete;

    void start(CodeHandler onCode);
    void stop();

private:
    SingleInstance &m_source;
    QMetaObject::Connection m_subscription;
};

} // namespace bridge
