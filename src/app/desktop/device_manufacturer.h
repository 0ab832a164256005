#pragma once

#include "app_export.h"

#include <QString>

#include <QCoro/QCoroTask>

namespace bridge {

// The device's maker; never known on a desktop.
class APP_EXPORT DeviceManufacturer
{
public:
    DeviceManufacturer() = delete;

    [[nodiscard]] static QString manufacturer();
    [[nodiscard]] static bool loaded();
    static QCoro::Task<> load();
    // Where a platform reads the maker.
    static void setManufacturer(const QString &name);
};

} // namespace bridge
