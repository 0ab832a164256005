/*
 * Keeps a maker's name and a loaded flag in function-local statics, created on first use. Loading
 * only sets the flag; the name stays empty until setManufacturer() is called.
 */
#include "desktop/device_manufacturer.h"

namespace bridge {

namespace {
QString &maker()
{
    static QString name;
    return name;
}
bool &loadedFlag()
{
    static bool flag = false;
    return flag;
}
} // namespace

QString DeviceManufacturer::manufacturer()
{
    return maker();
}

bool DeviceManufacturer::loaded()
{
    return loadedFlag();
}

QCoro::Task<> DeviceManufacturer::load()
{
    // A desktop has no maker to read.
    loadedFlag() = true;
    co_return;
}

void DeviceManufacturer::setManufacturer(const QString &name)
{
    maker() = name;
}

} // namespace bridge
