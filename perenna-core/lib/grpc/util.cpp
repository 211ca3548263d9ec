#include "orvik/grpc/util.h"

namespace orvik {

std::string strOptional(const std::optional<std::string>& value, const std::string& nulloptStr)
{
    return value.value_or(nulloptStr);
}

} // namespace orvik

namespace orvik::Grpc {

unsigned int getSleepTime(unsigned int retry)
{
    return retry < 2 ? 20 : 600;
}

} // namespace orvik::Grpc
