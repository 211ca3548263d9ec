// The stateful stand-in's fingerprint table: where each chunk it knows is stored. Split into
// stripes that lock apart, so dedup queries of several streams look up at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "zelmdedup-engine/util/chunk_address.h"

namespace palisor::testing {

class StoredChunkTable {
public:
    using Fingerprint = std::array<uint8_t, 32>;

    std::optional<DedupEngine::ChunkAddress> find(const Fingerprint& fingerprint) const
    {
        const Stripe& stripe = _stripeOf(fingerprint);
        std::shared_lock lock(stripe.mutex);
        const auto found = stripe.chunks.find(fingerprint);
        return found == stripe.chunks.end() ? std::nullopt : std::optional(found->second);
    }
    // The first place a chunk was stored stays its place.
    void add(const Fingerprint& fingerprint, const DedupEngine::ChunkAddress& address)
    {
        Stripe& stripe = _stripeOf(fingerprint);
        std::unique_lock lock(stripe.mutex);
        stripe.chunks.try_emplace(fingerprint, address);
    }
    void replace(const Fingerprint& fingerprint, const DedupEngine::ChunkAddress& address)
    {
        Stripe& stripe = _stripeOf(fingerprint);
        std::unique_lock lock(stripe.mutex);
        stripe.chunks.insert_or_assign(fingerprint, address);
    }

    size_t size() const
    {
        size_t count = 0;
        for (const Stripe& stripe : _stripes) {
            std::shared_lock lock(stripe.mutex);
            count += stripe.chunks.size();
        }
        return count;
    }

private:
    // Fingerprints a test makes up may differ in any byte: all of them count.
    struct Hash {
        size_t operator()(const Fingerprint& fingerprint) const
        {
            uint64_t hash = 0;
            for (size_t at = 0; at < fingerprint.size(); at += sizeof(uint64_t)) {
                uint64_t word;
                std::memcpy(&word, fingerprint.data() + at, sizeof(word));
                hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
            }
            return static_cast<size_t>(hash ^ (hash >> 29));
        }
    };
    struct Stripe {
        mutable std::shared_mutex mutex;
        std::unordered_map<Fingerprint, DedupEngine::ChunkAddress, Hash> chunks;
    };
    static constexpr size_t StripeCount = 16;

    const Stripe& _stripeOf(const Fingerprint& fingerprint) const { return _stripes[Hash()(fingerprint) >> 60]; }
    Stripe& _stripeOf(const Fingerprint& fingerprint) { return _stripes[Hash()(fingerprint) >> 60]; }

    std::array<Stripe, StripeCount> _stripes;
};

} // namespace palisor::testing
