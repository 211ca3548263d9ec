// What the hot indexes of both record formats share: the data of one hot id and the cuckoo hash
// over it, additions, rebuilding the table and writing the index file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "orvik/path.h"
#include "zelmdedup-engine/util/hash.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

// A rebuild may run while other threads take a read view: the table and its data are swapped as a pair under
// the reset lock.
template <typename Data> class HotIndexBase {
public:
    // Ignores a sample below the minimum popularity or with a key already indexed.
    void add(const SampleRecord& sampRec);
    // Rebuilds the table from the pair `startFunc` on, compacting an overfull store first.
    void rehash(std::pair<uint8_t, uint8_t> startFunc);
    // Writes the index file into `hotWriteDir`; the minimum popularity of the data.
    uint32_t flush(const orvik::Path& hotWriteDir) const;

    const Data& data() const { return *_data; }

protected:
    explicit HotIndexBase(std::shared_ptr<Data> data);

    std::shared_ptr<Data> _data;
    std::pair<uint8_t, uint8_t> _hashFunc{0, 3};
    std::shared_ptr<CuckooHash> _hash;
    // Guards the swap of the table and its data.
    std::mutex _resetLock;
};

} // namespace DedupEngine
