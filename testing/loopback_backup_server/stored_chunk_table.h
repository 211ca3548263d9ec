// The stateful stand-in's fingerprint table: where each chunk it knows is stored. Split into
// stripes that lock apart, so dedup queries of several streams look up at once; each stripe is one
// flat array probed in place (no node per chunk), so that a dedup query of a few hundred chunks
// costs the stand-in far less than it costs the client that asks.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "zelmdedup-engine/util/chunk_address.h"

namespace palisor::testing {

class StoredChunkTable {
public:
    using Fingerprint = std::array<uint8_t, 32>;

    std::optional<DedupEngine::ChunkAddress> find(const Fingerprint& fingerprint) const
    {
        const size_t hash = Hash()(fingerprint);
        const Stripe& stripe = _stripeOf(hash);
        std::shared_lock lock(stripe.mutex);
        const Slot* slot = stripe.find(fingerprint, hash);
        return slot == nullptr || !slot->used ? std::nullopt : std::optional(slot->address);
    }
    // The first place a chunk was stored stays its place.
    void add(const Fingerprint& fingerprint, const DedupEngine::ChunkAddress& address)
    {
        const size_t hash = Hash()(fingerprint);
        Stripe& stripe = _stripeOf(hash);
        std::unique_lock lock(stripe.mutex);
        Slot& slot = stripe.place(fingerprint, hash);
        if (!slot.used) {
            slot = {fingerprint, address, true};
            ++stripe.count;
        }
    }
    void replace(const Fingerprint& fingerprint, const DedupEngine::ChunkAddress& address)
    {
        const size_t hash = Hash()(fingerprint);
        Stripe& stripe = _stripeOf(hash);
        std::unique_lock lock(stripe.mutex);
        Slot& slot = stripe.place(fingerprint, hash);
        stripe.count += slot.used ? 0 : 1;
        slot = {fingerprint, address, true};
    }

    size_t size() const
    {
        size_t count = 0;
        for (const Stripe& stripe : _stripes) {
            std::shared_lock lock(stripe.mutex);
            count += stripe.count;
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
    struct Slot {
        Fingerprint fingerprint{};
        DedupEngine::ChunkAddress address;
        bool used = false;
    };
    // Linear probing in a power-of-two array kept at most half full; the stripe's bits are the
    // hash's top ones, the slot's its low ones.
    struct Stripe {
        mutable std::shared_mutex mutex;
        std::vector<Slot> slots;
        size_t count = 0;

        // The slot holding `fingerprint`, or the free slot where it would go; null while empty.
        const Slot* find(const Fingerprint& fingerprint, size_t hash) const
        {
            if (slots.empty()) {
                return nullptr;
            }
            const size_t mask = slots.size() - 1;
            for (size_t at = hash & mask;; at = (at + 1) & mask) {
                if (!slots[at].used || slots[at].fingerprint == fingerprint) {
                    return &slots[at];
                }
            }
        }
        Slot& place(const Fingerprint& fingerprint, size_t hash)
        {
            if ((count + 1) * 2 > slots.size()) {
                grow();
            }
            return const_cast<Slot&>(*find(fingerprint, hash));
        }
        void grow()
        {
            std::vector<Slot> old = std::exchange(slots, std::vector<Slot>(std::max<size_t>(1024, slots.size() * 2)));
            const size_t mask = slots.size() - 1;
            for (const Slot& slot : old) {
                if (slot.used) {
                    size_t at = Hash()(slot.fingerprint) & mask;
                    while (slots[at].used) {
                        at = (at + 1) & mask;
                    }
                    slots[at] = slot;
                }
            }
        }
    };
    static constexpr size_t StripeCount = 16;

    const Stripe& _stripeOf(size_t hash) const { return _stripes[hash >> 60]; }
    Stripe& _stripeOf(size_t hash) { return _stripes[hash >> 60]; }

    std::array<Stripe, StripeCount> _stripes;
};

} // namespace palisor::testing
