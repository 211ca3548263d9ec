// Short random names for files and requests of the service.
#pragma once

#include <string>

class RandomGenerator {
public:
    static RandomGenerator& getInstance();

    // `prefix`, "-" and 8 characters of digits, letters, "-" and "_" (48 random bits).
    std::string randomName(const std::string& prefix) const;

private:
    RandomGenerator() = default;
};
