#include <kst-utils/random-generator.h>

#include <sodium.h>

#include <stdexcept>
#include <utility>

namespace KSTUtils {

namespace {

constexpr RandomGenerator::Flag kClasses[] = {RandomGenerator::DIGIT, RandomGenerator::LOWERCASE,
                                              RandomGenerator::UPPERCASE, RandomGenerator::PUNCTUATION};

// Uniform in [0, bound).
size_t uniformBelow(size_t bound)
{
    return randombytes_uniform(static_cast<uint32_t>(bound));
}

char drawFrom(const std::string& alphabet)
{
    return alphabet[uniformBelow(alphabet.size())];
}

} // namespace

RandomGenerator::RandomGenerator()
    : m_map{{DIGIT, "0123456789"},
            {LOWERCASE, "abcdefghijklmnopqrstuvwxyz"},
            {UPPERCASE, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
            {PUNCTUATION, "!_"}}
{
    if (sodium_init() < 0) {
        throw std::runtime_error("random source unavailable");
    }
}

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
                result += drawFrom(m_map.at(flag));
            }
        }
    }
    while (result.size() < length) {
        result += drawFrom(alphabet);
    }
    // Fisher-Yates, so that the guaranteed characters do not sit at the front.
    for (std::size_t i = result.size(); i > 1; --i) {
        std::swap(result[i - 1], result[uniformBelow(i)]);
    }
    return result;
}

} // namespace KSTUtils
