#include <kst-utils/random-generator.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "orvik/random.h"

namespace KSTUtils {

namespace {

constexpr RandomGenerator::Flag kClasses[] = {RandomGenerator::DIGIT, RandomGenerator::LOWERCASE,
                                              RandomGenerator::UPPERCASE, RandomGenerator::PUNCTUATION};

// The core's cryptographic source as a bit generator, for the shuffle.
struct SecureBits {
    using result_type = uint32_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return UINT32_MAX; }
    result_type operator()() const
    {
        result_type bits = 0;
        orvik::randomBlob(reinterpret_cast<char*>(&bits), sizeof(bits));
        return bits;
    }
};

} // namespace

RandomGenerator::RandomGenerator()
    : m_map{{DIGIT, "0123456789"},
            {LOWERCASE, "abcdefghijklmnopqrstuvwxyz"},
            {UPPERCASE, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
            {PUNCTUATION, "!_"}}
{}

RandomGenerator& RandomGenerator::setFlag(int flags)
{
    m_flag = flags;
    return *this;
}

std::string RandomGenerator::gen(std::size_t length) const
{
    std::string alphabet;
    std::size_t classCount = 0;
    for (const Flag flag : kClasses) {
        if (m_flag & flag) {
            alphabet += m_map.at(flag);
            ++classCount;
        }
    }
    const bool leastOne = (m_flag & LEASTONE) != 0;
    if (classCount == 0 || (leastOne && length < classCount)) {
        throw std::invalid_argument("parameter is invalid");
    }

    std::string result;
    result.reserve(length);
    if (leastOne) {
        for (const Flag flag : kClasses) {
            if (m_flag & flag) {
                result += orvik::randomString(1, m_map.at(flag));
            }
        }
    }
    result += orvik::randomString(length - result.size(), alphabet);
    // So that the guaranteed characters do not sit at the front.
    std::shuffle(result.begin(), result.end(), SecureBits());
    return result;
}

} // namespace KSTUtils
