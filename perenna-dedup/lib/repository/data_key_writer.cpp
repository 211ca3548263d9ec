/*
 * Collects what one commit changes in the data key files, one KeyFileCtx per key file id in
 * _fileCtx, and lets flush write the files from it. New keys are cut at the key file borders by
 * split_keys_to_file_group, while replacement keys and bucket ranges go straight to the context of
 * their file. The three inputs share that map, so a later call extends a context that an earlier
 * one made. Nothing is written before flush, which hands the contexts on in ascending file id.
 */
#include "repository/data_key_writer.h"

#include <algorithm>
#include <optional>

#include "data_key_area.h"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

namespace engine_error = orvik::exception::DedupEngine;

} // namespace

KeyFileCtx::KeyFileCtx(const EncDataKeyList& newKeyList, const EncDataKeyList& updatedKeyList,
                       const std::set<RangeRecord>& ranges, bool addOrUpdateKey, bool createNew)
    : newKeys(newKeyList), updatedKeys(updatedKeyList), rangeRecords(ranges), isAddOrUpdateKey(addOrUpdateKey),
      createNewFile(createNew)
{}

// Walks the run once and closes a group at each slot 0. A run whose first key has index 5 and
// which crosses one file border gives two contexts: the first with createNewFile false, as slots 0
// to 4 belong to earlier keys, the second with createNewFile true.
void split_keys_to_file_group(const EncDataKeyList& inKeyInfos, std::map<uint64_t, KeyFileCtx>& fileCtx)
{
    EncDataKeyList pending;
    std::optional<uint64_t> previousId;
    bool addNewKey = false;
    bool createNewFile = false;
    const auto storePending = [&] {
        const uint64_t fileId = get_key_file_id(pending.back().id);
        const auto found = fileCtx.find(fileId);
        if (found == fileCtx.end()) {
            fileCtx.emplace(fileId, KeyFileCtx(pending, {}, {}, addNewKey, createNewFile));
            return;
        }
        found->second.newKeys = pending;
        found->second.isAddOrUpdateKey = addNewKey;
        found->second.createNewFile = createNewFile;
    };
    for (const DataKeyInfo& key : inKeyInfos) {
        checkEncKeySize(key);
        // A gap in the ids would be a gap in the slots, since a key's place in its file follows
        // from its id.
        if (previousId && key.id != *previousId + 1) {
            ORVIK_THROW(engine_error::DedupException, "Error: key id not continuous, key id[%lu], current key id[%lu]",
                        key.id, *previousId);
        }
        if (get_key_index(key.id) != 0) {
            addNewKey = true;
        } else {
            // Slot 0 begins a key file: the first group of the run creates it only if it starts there.
            if (!pending.empty()) {
                // Must run before the flags below change, because storePending takes them as they
                // stand for the group just ended.
                storePending();
                pending.clear();
            }
            createNewFile = true;
            addNewKey = true;
        }
        pending.push_back(key);
        previousId = key.id;
    }
    if (!pending.empty()) {
        storePending();
    }
}

DataKeyWriter::DataKeyWriter(const orvik::Path& encryptPath, const orvik::Path& encryptWritePath)
    : _encryptPath(encryptPath), _encryptWritePath(encryptWritePath)
{}

void DataKeyWriter::addEncryptedKey(const EncDataKeyList& dataKeys)
{
    if (_addNewKey) {
        ORVIK_THROW(engine_error::DedupException, "invalid usage: addKey multiple times");
    }
    // An empty list does not use up the one permitted call.
    if (dataKeys.empty()) {
        return;
    }
    split_keys_to_file_group(dataKeys, _fileCtx);
    _addNewKey = true;
}

void DataKeyWriter::updateCommittedKey(const EncDataKeyList& dataKeys)
{
    for (const DataKeyInfo& key : dataKeys) {
        checkEncKeySize(key);
        const uint64_t fileId = get_key_file_id(key.id);
        const auto found = _fileCtx.find(fileId);
        if (found == _fileCtx.end()) {
            _fileCtx.emplace(fileId, KeyFileCtx({}, {key}, {}, true, false));
            continue;
        }
        // A file that this commit creates has no stored keys that could be replaced.
        if (found->second.createNewFile) {
            ORVIK_THROW(engine_error::DedupException,
                        "Error: error params for committed key file: key_id[%lu], fileId[%lu], createNewFile[%d]",
                        key.id, fileId, 1);
        }
        found->second.isAddOrUpdateKey = true;
        found->second.updatedKeys.push_back(key);
    }
}

void DataKeyWriter::addBucketReference(uint64_t keyId, const std::tuple<uint8_t, uint64_t, uint64_t>& newBuckets)
{
    const auto [streamId, bucketId, endBucketId] = newBuckets;
    // Even a refused or empty range makes flush rewrite the file's .drf.
    KeyFileCtx& ctx = _fileCtx.try_emplace(get_key_file_id(keyId), KeyFileCtx({}, {}, {}, false, false)).first->second;
    if (bucketId > endBucketId) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error bucket endId[%lu] > bucketId [%lu]", endBucketId,
                    bucketId);
    }
    // Cuts the half-open range into records of at most MAX_COUNT buckets. From 10 to 10 +
    // MAX_COUNT + 5 this gives a record at 10 with MAX_COUNT buckets and one at 10 + MAX_COUNT
    // with 5; equal ids give none.
    for (uint64_t start = bucketId; start < endBucketId;) {
        const auto count = static_cast<uint16_t>(std::min<uint64_t>(endBucketId - start, RangeRecord::MAX_COUNT));
        ctx.rangeRecords.insert(RangeRecord(streamId, start, count));
        start += count;
    }
}

DataKeyTempFile DataKeyWriter::flush()
{
    std::list<DataKeyTmpContext> written;
    for (const auto& [fileId, ctx] : _fileCtx) {
        update_key_range_record_and_data(_encryptPath, _encryptWritePath, fileId, ctx, written);
    }
    return DataKeyTempFile(written);
}

} // namespace DedupEngine
