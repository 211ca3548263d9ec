// Random lowercase hexadecimal texts from the core's cryptographic generator: the 12-character texts are the IVs of
// the credential cipher, so they must not repeat under one key.
#pragma once

#include <cstdint>
#include <string>

// `length` characters of "0123456789abcdef"; throws when the generator cannot start.
std::string generateRandomHexString(uint64_t length);
// 36 characters: groups of 8, 4, 4, 4 and 12 random hex digits joined by "-", every one random.
std::string generateUuidString();
