// Cuckoo table throughput at the size and load of the cache index: 2M slots of 32-byte
// fingerprints in 4M entries, every slot filled (load one half).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zelmdedup-engine/util/hash.h"

namespace {

using namespace DedupEngine;

// Measures how fast a CuckooHash fills up and answers lookups. A FingerprintStore holds the keys
// as one block of seeded pseudo-random bytes; inserts name a key by its slot number, while lookups
// pass the key bytes themselves. Both benchmarks fill their table from the shared store through
// fillTable, so they work on the same contents. The lookup benchmark then probes with that store
// or with a second one made from another seed.
constexpr uint32_t SlotNum = 1U << 21;
constexpr uint8_t KeySize = 32;

class FingerprintStore : public HashData {
public:
    // Takes the low byte of each generator output, so the seed fixes the whole content. The block
    // is 2097152 * 32 bytes, or 64 MiB.
    explicit FingerprintStore(uint64_t seed) : _keys(size_t{SlotNum} * KeySize, '\0')
    {
        std::mt19937_64 rng(seed);
        for (char& c : _keys) {
            c = static_cast<char>(rng());
        }
    }

    const char* getHashKey(uint32_t slotID) const override { return _keys.data() + size_t{slotID} * KeySize; }
    uint8_t hashKeySize() const override { return KeySize; }
    uint32_t getMaxHashNum() const override { return SlotNum; }

private:
    std::string _keys;
};

const std::shared_ptr<const FingerprintStore>& storedKeys()
{
    // Generated on the first call and kept until exit, ahead of the timed loops.
    static const auto store = std::make_shared<const FingerprintStore>(42);
    return store;
}

// Every slot inserted; returns the number of inserts that found no place.
uint32_t fillTable(CuckooHash& table)
{
    uint32_t cycles = 0;
    for (uint32_t slot = 0; slot < SlotNum; ++slot) {
        cycles += table.insert(slot) ? 0 : 1;
    }
    return cycles;
}

void BM_CuckooInsert(benchmark::State& state)
{
    const auto& store = storedKeys();
    uint32_t cycles = 0;
    for (auto _ : state) {
        // A new table per pass, so no insert meets a slot that is already there.
        CuckooHash table(store, {0, 3});
        cycles = fillTable(table);
        benchmark::DoNotOptimize(table);
    }
    state.SetItemsProcessed(state.iterations() * SlotNum);
    state.counters["cycles"] = cycles;
}
BENCHMARK(BM_CuckooInsert)->Unit(benchmark::kMillisecond);

// Lookups in random order of keys present (arg 1) or absent (arg 0).
void BM_CuckooFind(benchmark::State& state)
{
    const bool present = state.range(0) != 0;
    const auto& store = storedKeys();
    CuckooHash table(store, {0, 3});
    fillTable(table);

    const FingerprintStore absent(7);
    const FingerprintStore& probes = present ? *store : absent;
    std::vector<uint32_t> order(SlotNum);
    for (uint32_t i = 0; i < SlotNum; ++i) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(1));

    uint64_t found = 0;
    for (auto _ : state) {
        for (const uint32_t slot : order) {
            // A negative first value means not found. The sum runs over the passes, hence the
            // division by iterations * SlotNum below.
            found += table.find(probes.getHashKey(slot)).first >= 0 ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * SlotNum);
    state.counters["hit_ratio"] = static_cast<double>(found) / static_cast<double>(state.iterations() * SlotNum);
}
BENCHMARK(BM_CuckooFind)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
