// Random names and temporary passwords from the system's secure random source.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace KSTUtils {

// Random texts for temporary names and passwords, drawn from the system's secure random source.
class RandomGenerator {
public:
    enum Flag {
        DIGIT = 1,
        LOWERCASE = 2,
        UPPERCASE = 4,
        PUNCTUATION = 8,
        ALL = 15,
        // At least one character of every selected class.
        LEASTONE = 16,
    };

    RandomGenerator();

    RandomGenerator& setFlag(int flags);
    // Throws std::invalid_argument "parameter is invalid" when no class is selected, or when LEASTONE asks for more
    // classes than `length` holds.
    std::string gen(std::size_t length) const;

private:
    int m_flag = 0;
    std::map<Flag, std::string> m_map;
};

} // namespace KSTUtils
