#include "perenna-client/random_generator.h"

#include "orvik/random.h"

namespace {
constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
} // namespace

RandomGenerator& RandomGenerator::getInstance()
{
    static RandomGenerator generator;
    return generator;
}

std::string RandomGenerator::randomId() const
{
    // Every character is uniform over the 64, as six bits of a random byte would be.
    return orvik::randomString(8, kAlphabet);
}

std::string RandomGenerator::randomName(const std::string& prefix) const
{
    return prefix + "-" + randomId();
}
