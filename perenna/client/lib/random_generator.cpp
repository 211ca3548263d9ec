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
    const std::string bytes = orvik::randomBlob(6);
    uint64_t bits = 0;
    for (const char byte : bytes) {
        bits = (bits << 8) | static_cast<unsigned char>(byte);
    }
    std::string id;
    for (int i = 7; i >= 0; --i) {
        id.push_back(kAlphabet[(bits >> (6 * i)) & 0x3f]);
    }
    return id;
}

std::string RandomGenerator::randomName(const std::string& prefix) const
{
    return prefix + "-" + randomId();
}
