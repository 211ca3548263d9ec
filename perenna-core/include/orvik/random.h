// Random strings, blobs, UUIDs and numbers.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace orvik {

constexpr size_t UuidSize = 16;

// Cryptographically random, from libsodium's generator.
std::string randomString(size_t len, const std::string& char_set);
void randomBlob(char* stBlob, size_t leng);
std::string randomBlob(size_t leng);
// Version-4 UUID, 36 lower-case characters grouped 8-4-4-4-12.
std::string randomUuid();

// Uniform over [min, max]; not for secrets. Callers pass min <= max.
int randomInt(int min, int max);

// Uniform over [min, max], both ends included, from a generator seeded afresh by the system
// random device; not for secrets.
template <typename T> T randomNum(T min, T max)
{
    std::random_device device("default");
    std::mt19937 generator(device());
    return std::uniform_int_distribution<T>(min, max)(generator);
}

} // namespace orvik
