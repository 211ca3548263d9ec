#include "orvik/profiling/interrupt_point.h"

namespace orvik::Util::InterruptPoint {

// Inert in this build: the hook only marks the point; a later change gives it its behaviour.
void setInterruptPoint(const std::string& /*name*/) {}

} // namespace orvik::Util::InterruptPoint
