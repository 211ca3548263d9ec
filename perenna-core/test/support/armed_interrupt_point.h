#pragma once

#include <sys/stat.h>

#include <string>

#include "orvik/fmt/json.h"
#include "orvik/profiling/interrupt_point.h"

namespace core_test {

// Writes the instruction file of one point (private to root) while alive. The test programs' hook
// reads it only from a root-owned directory that nobody else can write: inside runInPrivateMounts
// over /tmp, after trustTmp().
class ArmedInterruptPoint {
public:
    ArmedInterruptPoint(const std::string& name, const orvik::Util::InterruptPoint::ProtocolParam& param)
        : _path(orvik::Util::InterruptPoint::getInstructionPath(name))
    {
        orvik::fmt::jsonDump(_path, orvik::Util::InterruptPoint::Protocol(name, param).toJson(), 0600);
    }
    ~ArmedInterruptPoint() { ::unlink(_path.c_str()); }
    ArmedInterruptPoint(const ArmedInterruptPoint&) = delete;
    ArmedInterruptPoint& operator=(const ArmedInterruptPoint&) = delete;

    // The document as the hook left it.
    orvik::Util::InterruptPoint::Protocol current() const
    {
        return orvik::Util::InterruptPoint::Protocol(orvik::fmt::jsonLoad(_path));
    }

private:
    const orvik::Path _path;
};

// The private /tmp of runInPrivateMounts keeps the sticky, world-writable mode of the real one.
inline void trustTmp()
{
    ::chmod("/tmp", 0755);
}

} // namespace core_test
