// The machine behind every in-memory fingerprint index: a store of fixed-length keys addressed by
// slot number, and a cuckoo table that maps a key to its slot. The table holds slot numbers only
// and asks the store for key bytes when it compares.
//
// Owners build with two hash functions and rebuild with the next pair of offsets from
// makeHashFunc whenever insert returns false; they give up only after the whole cycle of pairs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace DedupEngine {

class HashData {
public:
    virtual ~HashData() = default;
    // The first byte of the key of `slotID`; valid while that slot's content is unchanged.
    virtual const char* getHashKey(uint32_t slotID) const = 0;
    // The same for every slot.
    virtual uint8_t hashKeySize() const = 0;
    // The most slots a table must hold at once: a power of two, at most 2^29.
    virtual uint32_t getMaxHashNum() const = 0;
};

class CuckooHash {
public:
    // The most hash functions a table may have.
    static constexpr uint8_t HASH_FUNC_SIZE = 4;
    // The smallest distance between the two offsets of a pair from makeHashFunc.
    static constexpr uint8_t HASH_FUNC_MIN_SHIFT = 3;

    // Each element of `vHashFunc` is the byte offset in the key of the 4-byte word one hash
    // function reads; 1, 2 or 4 functions.
    CuckooHash(const std::shared_ptr<const HashData>& obj, const std::vector<uint8_t>& vHashFunc);

    // (position, slot) of the key made of the first hashKeySize() bytes at `key`; (-1, 0) when absent.
    std::pair<int, uint32_t> find(const char* key) const;
    // False when the table has no place for the slot: the slot is then not stored, all others still are.
    bool insert(uint32_t slotID);
    // False, changing nothing, when the slot's key is absent or indexed through another slot.
    // Call it while the slot's key bytes are still in place.
    bool erase(uint32_t slotID);
    // Puts `slotID` into the occupied entry at `pos`; its key must hash to `pos` under that entry's function.
    void replace(uint32_t pos, uint32_t slotID);
    // Occupied entries in total and per hash function.
    std::pair<uint32_t, std::vector<uint32_t>> size() const;

private:
    struct FreeDeleter {
        void operator()(uint32_t* p) const { std::free(p); }
    };

    uint32_t _position(const char* key, uint32_t func) const;

    std::shared_ptr<const HashData> _obj;
    uint32_t _entryNum = 0;
    uint32_t _hashFilter = 0;
    std::vector<uint8_t> _vHashFunc;
    uint8_t _funcNum = 0;
    uint8_t _hashKeySize = 0;
    // Zeroed by calloc, so the pages of a large table are only touched when used.
    std::unique_ptr<uint32_t[], FreeDeleter> _table;
};

// Advances (first, second) to the next pair of offsets in the cycle of all pairs with
// second - first >= 3 and second + 4 <= hashKeySize, ordered by first then second; after the
// last pair comes (0, 3) again.
void makeHashFunc(uint8_t hashKeySize, std::pair<uint8_t, uint8_t>& func);

} // namespace DedupEngine
