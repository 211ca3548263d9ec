/*
 * Compares two check results by status and JSON detail together.
 */
#include "check/check_info.h"

namespace orvik {

bool CheckInfo::operator==(const CheckInfo& other) const
{
    return status == other.status && detail == other.detail;
}

} // namespace orvik
