// Deterministic mutations of a seed for the corpus driver: the same seed and number give the same
// input on every run, so a finding names its input by those two.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace palisor::fuzz {

class Mutator {
public:
    explicit Mutator(uint64_t seed) : _random(seed) {}

    // One to three of: random bytes overwritten, a field-sized run set to an extreme value (binary
    // or as decimal text), a cut, bytes appended, a run removed or doubled.
    std::string mutate(const std::string& seed);

private:
    uint64_t _below(uint64_t bound) { return bound == 0 ? 0 : _random() % bound; }
    void _mutateOnce(std::string& bytes);

    std::mt19937_64 _random;
};

} // namespace palisor::fuzz
