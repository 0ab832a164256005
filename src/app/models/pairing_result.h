#pragma once

#include <QString>

namespace bridge {

// What redeeming a pairing code gave: the bridge token ("" when the server
// sent none) and the device's name.
struct PairingResult
{
    QString token;
    QString deviceName;
};

} // namespace bridge
