#pragma once

#include <cstddef>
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

} // namespace orvik
