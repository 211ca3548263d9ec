#include "orvik/exception/exception"

#include <cstring>

namespace orvik::exception::detail {

std::string errnoSuffix(int errnoValue)
{
    char buffer[256];
    const char* text = ::strerror_r(errnoValue, buffer, sizeof buffer);
    return ", errno=[" + std::to_string(errnoValue) + "/" + text + "]";
}

} // namespace orvik::exception::detail
