#include "utils/random_string.h"

#include "orvik/random.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

} // namespace

std::string generateRandomHexString(uint64_t length)
{
    return orvik::randomString(length, kHexDigits);
}

std::string generateUuidString()
{
    return generateRandomHexString(8) + "-" + generateRandomHexString(4) + "-" + generateRandomHexString(4) + "-" +
           generateRandomHexString(4) + "-" + generateRandomHexString(12);
}
