// The stateful stand-in's fingerprint table: where each chunk it knows is stored. Split into
// stripes that lock apart, so dedup queries of several streams look up at once; each stripe is one
// flat array probed in place (no node per chunk), so that a dedup query of a few hundred chunks
// costs the stand-in far less than it costs the client that asks. A query's or write update's
// chunks go through together: each stripe locked once, slots fetched from memory ahead of their
// probes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "zelmdedup-engine/util/chunk_address.h"

namespace palisor::testing {

class StoredChunkTable {
public:
    using Fingerprint = std::array<uint8_t, 32>;

    void replace(const Fingerprint& fingerprint, const DedupEngine::ChunkAddress& address)
    {
        const size_t hash = Hash()(fingerprint);
        Stripe& stripe = _stripeOf(hash);
        std::unique_lock lock(stripe.mutex);
        Slot& slot = stripe.place(fingerprint, hash);
        stripe.count += slot.used ? 0 : 1;
        slot = {fingerprint, address, true};
    }

    // `found(i, address)` for each of fingerprints 0 to `count` - 1 that is stored, in no set order.
    template <typename FingerprintAt, typename Found>
    void findEach(size_t count, FingerprintAt fingerprintAt, Found found) const
    {
        _eachStripeRun(_byStripe(count, fingerprintAt), [&](size_t index, const Pending* run, size_t size) {
            const Stripe& stripe = _stripes[index];
            std::shared_lock lock(stripe.mutex);
            for (size_t at = 0; at < size; ++at) {
                if (at + Ahead < size) {
                    stripe.prefetch(run[at + Ahead].hash);
                }
                const Slot* slot = stripe.find(fingerprintAt(run[at].index), run[at].hash);
                if (slot != nullptr && slot->used) {
                    found(run[at].index, slot->address);
                }
            }
        });
    }
    // Fingerprints 0 to `count` - 1 stored at their addresses, as if one after the other: the first
    // place a chunk was stored stays its place.
    template <typename FingerprintAt, typename AddressAt>
    void addEach(size_t count, FingerprintAt fingerprintAt, AddressAt addressAt)
    {
        _eachStripeRun(_byStripe(count, fingerprintAt), [&](size_t index, const Pending* run, size_t size) {
            Stripe& stripe = _stripes[index];
            std::unique_lock lock(stripe.mutex);
            for (size_t at = 0; at < size; ++at) {
                if (at + Ahead < size) {
                    stripe.prefetch(run[at + Ahead].hash);
                }
                const Fingerprint& fingerprint = fingerprintAt(run[at].index);
                Slot& slot = stripe.place(fingerprint, run[at].hash);
                if (!slot.used) {
                    slot = {fingerprint, addressAt(run[at].index), true};
                    ++stripe.count;
                }
            }
        });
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
        void prefetch(size_t hash) const
        {
            if (!slots.empty()) {
                __builtin_prefetch(&slots[hash & (slots.size() - 1)]);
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
    // Lookups whose slots are fetched before the current one is probed.
    static constexpr size_t Ahead = 8;

    static size_t _stripeIndex(size_t hash) { return hash >> 60; }
    Stripe& _stripeOf(size_t hash) { return _stripes[_stripeIndex(hash)]; }

    struct Pending {
        size_t hash = 0;
        size_t index = 0;
    };
    // Fingerprints 0 to `count` - 1 hashed and ordered by stripe, in their own order within one.
    template <typename FingerprintAt> static std::vector<Pending> _byStripe(size_t count, FingerprintAt fingerprintAt)
    {
        std::vector<size_t> hashes(count);
        std::array<size_t, StripeCount + 1> starts{};
        for (size_t i = 0; i < count; ++i) {
            hashes[i] = Hash()(fingerprintAt(i));
            ++starts[_stripeIndex(hashes[i]) + 1];
        }
        for (size_t stripe = 1; stripe <= StripeCount; ++stripe) {
            starts[stripe] += starts[stripe - 1];
        }
        std::vector<Pending> pending(count);
        for (size_t i = 0; i < count; ++i) {
            pending[starts[_stripeIndex(hashes[i])]++] = {hashes[i], i};
        }
        return pending;
    }
    // `each(stripe index, run, size)` for each stripe's run of `pending`.
    template <typename Each> static void _eachStripeRun(const std::vector<Pending>& pending, Each each)
    {
        for (size_t start = 0; start < pending.size();) {
            const size_t stripe = _stripeIndex(pending[start].hash);
            size_t end = start + 1;
            while (end < pending.size() && _stripeIndex(pending[end].hash) == stripe) {
                ++end;
            }
            each(stripe, pending.data() + start, end - start);
            start = end;
        }
    }

    std::array<Stripe, StripeCount> _stripes;
};

} // namespace palisor::testing
