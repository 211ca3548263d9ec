// Short random names for files and requests of the service.
#pragma once

#include <string>

class RandomGenerator {
public:
    static RandomGenerator& getInstance();

    // 8 characters of digits, letters, "-" and "_": 48 bits of the system's random source.
    std::string randomId() const;
    // `prefix`, "-" and randomId().
    std::string randomName(const std::string& prefix) const;

private:
    RandomGenerator() = default;
};
