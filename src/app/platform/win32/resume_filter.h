#pragma once

#include "app_export.h"

#include <QAbstractNativeEventFilter>

#include <functional>

namespace bridge {

// Calls `onResume` when Windows says the machine woke from sleep. A till that
// wakes with its window hidden never becomes the active application, so this
// is the only prompt it gets before the watchdog's next tick.
class APP_EXPORT ResumeFilter final : public QAbstractNativeEventFilter
{
public:
    explicit ResumeFilter(std::function<void()> onResume) : m_onResume(std::move(onResume)) {}

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *result) override;

private:
    std::function<void()> m_onResume;
};

} // namespace bridge
