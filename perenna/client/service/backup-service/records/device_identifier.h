// The stored identifier of this host, which image paths and snapshot requests name when a record holds none.
#pragma once

#include <string>

namespace ControlUtility {

// The stored device uuid of this host ("device_uuid" of the key-value cache); false, with an ERROR line, when the
// cache cannot be read.
bool getDeviceIdentifier(std::string& uuid);

} // namespace ControlUtility
