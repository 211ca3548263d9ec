#pragma once

#include <string>

namespace orvik::Util::InterruptPoint {

// Named fault-injection hook.
void setInterruptPoint(const std::string& name);

} // namespace orvik::Util::InterruptPoint
