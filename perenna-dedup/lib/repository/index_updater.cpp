/*
 * Looks up where each sampled or hot record's hash now sits in its bucket and writes the record
 * again with that position in its address. Both updates get a map from hash to position per bucket
 * through BucketKeys, and stop with an exception if a hash is missing from it. The sample index is
 * streamed record by record in its own order. Hot records are first collected from all listed
 * files and grouped by bucket, then regrouped by file for writing.
 */
#include "repository/index_updater.h"

#include <fcntl.h>

#include <cstring>
#include <list>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvik/authinfo.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/hot_index_file.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/bucket_index.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/sample_index_file.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

// Sample key -> position of its fingerprint among the loaded fingerprints of one bucket.
using KeyMap = std::map<std::string, uint16_t>;

std::shared_ptr<IoHelper> localIoHelper()
{
    return IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                             IoHelper::Mode::Default);
}

orvik::Path dataDir(const orvik::Path& repoRoot)
{
    return orvik::Path(repoRoot).join("@data");
}

// Of two sampled chunks with one key the later in the list wins.
KeyMap hashIndexMapping(const std::vector<uint16_t>& vSampled, const BukExtentSet& bukEtSet, const char* stFgp,
                        uint16_t recNum)
{
    const ChunkIndexMapping ciMap(bukEtSet);
    KeyMap keys;
    for (const uint16_t chunk : vSampled) {
        // Sampled chunks are numbered logically; the extent set translates that number to the raw
        // position at which the fingerprint is stored.
        const uint16_t position = ciMap.getChunkToRawIdx(chunk);
        // Checked before the pointer arithmetic below, which would otherwise read behind the
        // loaded fingerprints.
        if (position >= recNum) {
            ORVIK_THROW(engine_error::DedupException, "Invalid bucket meta");
        }
        // The key is the leading SAMPLE_HASH_LENGTH bytes of the fingerprint; position 3, for
        // instance, starts 3 * CHUNK_HASH_LENGTH bytes in.
        keys[std::string(stFgp + size_t{position} * CHUNK_HASH_LENGTH, SAMPLE_HASH_LENGTH)] = position;
    }
    return keys;
}

// The bucket meta and extent references of the data directory, read once per run.
class BucketKeys {
public:
    explicit BucketKeys(const orvik::Path& data)
        : _pool(orvik::Path(data).join("Pool")), _meta(localIoHelper()), _refs(_pool)
    {}

    KeyMap load(uint64_t addrID)
    {
        const auto [streamID, bukID] = ChunkAddress::parseAddrID(addrID);
        const BukExtentSet bukEtSet = _refs.getBucketExtentSet(addrID);
        const auto [mode, sessID, vSampled, vBlkCrc] = _meta.loadInfo(_pool, streamID, bukID);
        // Needs the block checksums from loadInfo and the extent set, hence the order of the three
        // loads. The keys are copied into strings, so the map outlives this buffer.
        const auto [stFgp, recNum] = _meta.loadFingerprint(_pool, streamID, bukID, vBlkCrc, bukEtSet);
        return hashIndexMapping(vSampled, bukEtSet, stFgp.get(), recNum);
    }

private:
    // Declared first because _refs is constructed from it.
    const orvik::Path _pool;
    BucketMetaRead _meta;
    ExtentRefRead _refs;
};

SampleRecord recordOf(const char* bytes)
{
    // Copies the record out, so it can be changed and stays valid when the iterator advances.
    SampleRecord rec;
    std::memcpy(rec.data(), bytes, SampleRecord::REC_LENGTH);
    return rec;
}

struct HotEntry {
    SampleRecord record;
    bool blCand;
    // Position of the record in its source file, kept to restore the file's order after the
    // grouping by bucket.
    uint64_t index;
};

} // namespace

void updateSampleIndex(const orvik::Path& repoRoot, const orvik::Path& writePath)
{
    const orvik::Path data = dataDir(repoRoot);
    SampleDataWrite writer(getSamplePath(writePath));
    BucketKeys buckets(data);
    const orvik::ScopedFd fd(getSamplePath(data), O_RDONLY | O_NOATIME | O_CLOEXEC);
    const SampleIndexHeader header(fd, OpenAction::Control);
    // Carried over as it is into the replacement, like the sample rate and record offset from the
    // old header.
    const std::list<HotInfo> hotInfo = getHotInfo(data, localIoHelper());
    SampleIndexIterator it(data, OpenAction::Control, localIoHelper());
    while (!it.isEnd()) {
        const uint64_t addrID = recordOf(it.data()).getAddrID();
        // Loaded once for a run of adjacent records with one address. An address that turns up
        // again later is simply loaded again, so the result does not depend on sorting.
        const KeyMap keys = buckets.load(addrID);
        // The end must be tested first, since the inner loop may consume the last record.
        while (!it.isEnd() && recordOf(it.data()).getAddrID() == addrID) {
            SampleRecord rec = recordOf(it.data());
            const auto found = keys.find(std::string(rec.getHash(), SAMPLE_HASH_LENGTH));
            if (found == keys.end()) {
                const auto [streamID, bukID] = ChunkAddress::parseAddrID(addrID);
                ORVIK_THROW(engine_error::DedupException,
                            "Sample index update error: Hash not found for record in streamID:[%u], bucketID:[%lu]",
                            unsigned{streamID}, static_cast<unsigned long>(bukID));
            }
            // Hash and hot ID stay the same; only the address changes, now carrying the position
            // just found.
            rec.replace(found->first.data(), ChunkAddress(addrID, found->second), rec.getHotID());
            writer.write(rec.cdata(), SampleRecord::REC_LENGTH);
            it.advance();
        }
    }
    writer.flush(header.getSampleRate(), header.getRecOff(), hotInfo, true);
}

void updateHotIndex(const orvik::Path& repoRoot, const orvik::Path& hotWritePath)
{
    const orvik::Path data = dataDir(repoRoot);
    const orvik::Path hotDir = orvik::Path(data).join("Hot");
    BucketKeys buckets(data);
    {
        // A damaged or unsupported sample index stops the update before anything is written.
        const orvik::ScopedFd fd(getSamplePath(data), O_RDONLY | O_NOATIME | O_CLOEXEC);
        const SampleIndexHeader header(fd, OpenAction::Control);
        getHotInfo(data, localIoHelper());
    }
    // Records of one bucket may be spread over several hot files; grouping them by address loads
    // each bucket's meta once.
    std::map<uint64_t, std::list<HotEntry>> addrToRecordMapping;
    for (const auto& [hotID, blCand] : listHotIndex(data, localIoHelper())) {
        HotIndexIterator it(hotDir, hotID, blCand, OpenAction::Read, localIoHelper());
        for (uint64_t i = 0; !it.isEnd(); ++i, it.advance()) {
            const HotRecord current = it.isOldFormat() ? HotRecord(*it.getOld()) : *it;
            SampleRecord rec;
            // Index 0 is only a placeholder until the bucket's keys are loaded in the second pass.
            rec.replace(current.getHash(), ChunkAddress(current.getAddrID(), 0), hotID);
            rec.setPopular(current.getPopular());
            addrToRecordMapping[current.getAddrID()].push_back({rec, blCand, i});
        }
    }
    // Keyed by hot ID and candidate flag, because one hot ID can have both an index and a
    // candidate file. The inner map sorts by source position: records arriving as 7, 2, 5 are
    // written as 2, 5, 7.
    std::map<std::pair<uint16_t, bool>, std::map<uint64_t, SampleRecord>> hotIdToRecordMapping;
    for (auto& [addrID, entries] : addrToRecordMapping) {
        const KeyMap keys = buckets.load(addrID);
        const auto [streamID, bukID] = ChunkAddress::parseAddrID(addrID);
        for (HotEntry& entry : entries) {
            SampleRecord& rec = entry.record;
            const auto found = keys.find(std::string(rec.getHash(), SAMPLE_HASH_LENGTH));
            if (found == keys.end()) {
                ORVIK_THROW(engine_error::DedupException,
                            "Hot index update error: Hash not found for record in streamID:[%u], bucketID:[%lu]",
                            unsigned{streamID}, static_cast<unsigned long>(bukID));
            }
            // Saved and set again, so the popularity survives whatever replace does to that field.
            const uint32_t popular = rec.getPopular();
            rec.replace(found->first.data(), ChunkAddress(addrID, found->second), rec.getHotID());
            rec.setPopular(popular);
            auto& group = hotIdToRecordMapping[{rec.getHotID(), entry.blCand}];
            // A position can occur only once per file; a second record for it must not be silently
            // dropped.
            if (!group.emplace(entry.index, rec).second) {
                ORVIK_THROW(engine_error::DedupException,
                            "Hot index update error: insert record fail in streamID:[%u], bucketID:[%lu]",
                            unsigned{streamID}, static_cast<unsigned long>(bukID));
            }
        }
    }
    // Starts after all lookups have succeeded, so a missing hash leaves no partial set of files.
    for (const auto& [group, records] : hotIdToRecordMapping) {
        const auto [hotID, blCand] = group;
        HotDataWrite writer(blCand ? getHotCandPath(hotWritePath, hotID) : getHotIndexPath(hotWritePath, hotID));
        for (const auto& [index, rec] : records) {
            const HotRecord hot(rec);
            writer.write(hot.cdata(), HotRecord::REC_LENGTH);
        }
        // The count is known only after flushing, so a mismatch throws with this file and those of
        // earlier groups already written.
        if (writer.flush(true) != records.size()) {
            ORVIK_THROW(engine_error::DedupException, "update record number not match[%zu]", records.size());
        }
    }
}

} // namespace DedupEngine
