// Small checks and roundings on numbers and names, and the XOR parity step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace DedupEngine {

// Non-empty and only the digits 0 to 9.
bool isNumber(const char* s);
// XORs the `length` bytes of `chunk` into the first `length` bytes of `parity`.
void calculateParity(const char* chunk, size_t length, char* parity);
// Rounded up to a whole MiB; 0 stays 0.
uint32_t ceilToMB(uint32_t bytes);
// log2 of a power of two, but 1 for 1.
uint32_t getBitShift(uint64_t value);
bool startswith(const char* name, const char* prefix);
bool endswith(const char* name, const char* suffix);

} // namespace DedupEngine
