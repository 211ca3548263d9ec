/*
 * Maps hash keys to slot numbers with a cuckoo hash table. The keys stay in the HashData object
 * and the table holds only 32-bit entries, so a slot's key has to stay unchanged while the slot is
 * in the table. A hash function is just an offset into the key, where four bytes are read and
 * masked to a position. Each entry records the function that placed it, so that insert can move a
 * kicked occupant on to its next position.
 */
#include "zelmdedup-engine/util/hash.h"

#include <new>

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/little_endian.h"

namespace DedupEngine {

namespace {

// Entry layout: bit 31 occupied, bits 30-29 the index of the function that placed it, the rest the slot.
constexpr uint32_t OCCUPIED_BIT = 0x80000000U;
constexpr uint32_t FUNC_SHIFT = 29;
constexpr uint32_t FUNC_FILTER = 0x3;
constexpr uint32_t SLOT_FILTER = (uint32_t{1} << FUNC_SHIFT) - 1;
constexpr uint32_t MAX_HASH_NUM = uint32_t{1} << FUNC_SHIFT;

// Slot 5 placed by function 1 becomes 0xA0000005. The occupied bit keeps slot 0 apart from an
// empty position, which is 0.
uint32_t makeEntry(uint32_t func, uint32_t slotID)
{
    return OCCUPIED_BIT | func << FUNC_SHIFT | slotID;
}

uint32_t entrySlot(uint32_t entry)
{
    return entry & SLOT_FILTER;
}

uint32_t entryFunc(uint32_t entry)
{
    return (entry >> FUNC_SHIFT) & FUNC_FILTER;
}

} // namespace

CuckooHash::CuckooHash(const std::shared_ptr<const HashData>& obj, const std::vector<uint8_t>& vHashFunc)
{
    if (!obj) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid unset object");
    }
    const uint32_t maxHashNum = obj->getMaxHashNum();
    const size_t funcNum = vHashFunc.size();
    // Powers of two let masks stand in for a modulo and rule out zero. At the limit of 2^29 hashes
    // the doubled table of 2^30 positions still fits 32 bits.
    if (!std::has_single_bit(maxHashNum) || maxHashNum > MAX_HASH_NUM || funcNum > HASH_FUNC_SIZE ||
        !std::has_single_bit(funcNum)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid inputs[%zu]", funcNum);
    }
    const uint8_t keySize = obj->hashKeySize();
    for (size_t i = 0; i < funcNum; ++i) {
        if (unsigned{vHashFunc[i]} + 3 >= keySize) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "invalid hash function[%u][%u]", static_cast<unsigned>(i),
                        unsigned{keySize});
        }
    }
    _obj = obj;
    _entryNum = 2 * maxHashNum;
    _hashFilter = _entryNum - 1;
    _vHashFunc = vHashFunc;
    _funcNum = static_cast<uint8_t>(funcNum);
    _hashKeySize = keySize;
    _table.reset(static_cast<uint32_t*>(std::calloc(_entryNum, sizeof(uint32_t))));
    if (!_table) {
        throw std::bad_alloc();
    }
}

uint32_t CuckooHash::_position(const char* key, uint32_t func) const
{
    return loadLittleEndian<uint32_t>(key + _vHashFunc[func]) & _hashFilter;
}

std::pair<int, uint32_t> CuckooHash::find(const char* key) const
{
    for (uint32_t i = 0; i < _funcNum; ++i) {
        const uint32_t pos = _position(key, i);
        const uint32_t entry = _table[pos];
        // An empty position does not end the search: erase may have freed it while the key sits at
        // a later function's position.
        if (entry == 0) {
            continue;
        }
        const uint32_t slot = entrySlot(entry);
        if (std::memcmp(_obj->getHashKey(slot), key, _hashKeySize) == 0) {
            return {static_cast<int>(pos), slot};
        }
    }
    return {-1, 0};
}

bool CuckooHash::insert(uint32_t slotID)
{
    if ((slotID & ~SLOT_FILTER) != 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "slotID[%x] is unable to add", slotID);
    }
    const char* key = _obj->getHashKey(slotID);
    if (find(key).first >= 0) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "hash key conflict");
    }
    for (uint32_t i = 0; i < _funcNum; ++i) {
        const uint32_t pos = _position(key, i);
        if (_table[pos] == 0) {
            _table[pos] = makeEntry(i, slotID);
            return true;
        }
    }

    // Every candidate is taken: kick occupants on to their next function's position. The walk
    // is reversible, so it either meets an empty entry or brings the new slot back to its start.
    uint32_t heldSlot = slotID;
    uint32_t heldFunc = _funcNum - 1U;
    const uint32_t start = _position(key, heldFunc);
    uint32_t pos = start;
    while (true) {
        const uint32_t former = _table[pos];
        _table[pos] = makeEntry(heldFunc, heldSlot);
        if (former == 0) {
            return true;
        }
        heldSlot = entrySlot(former);
        heldFunc = (entryFunc(former) + 1) % _funcNum;
        pos = _position(_obj->getHashKey(heldSlot), heldFunc);
        // On false the new slot is the one left without an entry; all former occupants are in the
        // table, each at a position one of its functions gives.
        if (pos == start && heldSlot == slotID) {
            return false;
        }
    }
}

bool CuckooHash::erase(uint32_t slotID)
{
    // The slot's key must still be in _obj here. A different slot found under the same key is left
    // alone.
    const auto [pos, slot] = find(_obj->getHashKey(slotID));
    if (pos < 0 || slot != slotID) {
        return false;
    }
    _table[pos] = 0;
    return true;
}

void CuckooHash::replace(uint32_t pos, uint32_t slotID)
{
    // An out-of-range position holds no entry either.
    if (pos >= _entryNum || _table[pos] == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "No entry at pos[%u]", pos);
    }
    // The function index is kept, so the new slot must carry a key that maps to pos under that
    // function, as the same key does; otherwise find would miss it.
    _table[pos] = makeEntry(entryFunc(_table[pos]), slotID);
}

std::pair<uint32_t, std::vector<uint32_t>> CuckooHash::size() const
{
    std::vector<uint32_t> perFunc(_funcNum, 0);
    uint32_t total = 0;
    for (uint32_t pos = 0; pos < _entryNum; ++pos) {
        const uint32_t entry = _table[pos];
        if (entry != 0) {
            ++perFunc[entryFunc(entry) & (_funcNum - 1U)];
            ++total;
        }
    }
    return {total, perFunc};
}

void makeHashFunc(uint8_t hashKeySize, std::pair<uint8_t, uint8_t>& func)
{
    auto& [first, second] = func;
    ++second;
    // For a 16-byte key (0, 12) tries 13, but 13 + 3 reaches 16, so first moves to 1 and second
    // starts HASH_FUNC_MIN_SHIFT behind it. Once first = 9 is used up, the pair wraps to (0, 3).
    if (second + 3 < hashKeySize) {
        return;
    }
    if (first + 1 + 6 < hashKeySize) {
        ++first;
        second = static_cast<uint8_t>(first + CuckooHash::HASH_FUNC_MIN_SHIFT);
    } else {
        first = 0;
        second = 3;
    }
}

} // namespace DedupEngine
