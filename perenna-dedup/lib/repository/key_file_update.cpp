#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "data_key_area.h"
#include "data_key_local_io.h"
#include "data_key_path.h"
#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/data_key_writer.h"
#include "util/redundancy.h"
#include "zelmdedup-engine/repository/record_write.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

namespace engine_error = orvik::exception::DedupEngine;

// Key material is readable by its owner only.
constexpr mode_t KeyFileMode = 0600;

void writeRecord(RecordWriteAdv& writer, const RangeRecord& record)
{
    const auto data = record.getData();
    writer.write(data.data(), data.size());
}

// Buckets [first, end) of one stream, as records of at most RangeRecord::MAX_COUNT buckets.
void writeRun(RecordWriteAdv& writer, uint8_t streamId, uint64_t first, uint64_t end)
{
    while (first < end) {
        const auto count = static_cast<uint16_t>(std::min<uint64_t>(end - first, RangeRecord::MAX_COUNT));
        writeRecord(writer, RangeRecord(streamId, first, count));
        first += count;
    }
}

// The stored ranges of a key file followed by the new ones, in order. Within a stream the first
// stored range that ends at or after the start of a new range must end exactly there, and the two
// are joined; a new range that begins inside or before a stored one is refused.
void mergeRanges(RecordWriteAdv& writer, DataKeyReferenceIterator* stored, const std::set<RangeRecord>& added)
{
    const auto storedLeft = [stored] { return stored != nullptr && !stored->isEnd(); };
    auto next = added.begin();
    while (storedLeft() && next != added.end()) {
        const RangeRecord& fresh = *next;
        const RangeRecord old = **stored;
        if (fresh.getStreamID() < old.getStreamID()) {
            writeRecord(writer, fresh);
            ++next;
            continue;
        }
        if (fresh.getStreamID() > old.getStreamID()) {
            writeRecord(writer, old);
            stored->advance();
            continue;
        }
        while (storedLeft() && (*stored)->getStreamID() == fresh.getStreamID()) {
            const RangeRecord same = **stored;
            if (fresh.getBucketID() < same.getEndBucketId()) {
                ORVIK_THROW(orvik::exception::DataCorrupt,
                            "invalid new record : stream %u, bucket %lu, count %ustream %u, bucket %lu, count %u",
                            fresh.getStreamID(), fresh.getBucketID(), fresh.getCount(), same.getStreamID(),
                            same.getBucketID(), same.getCount());
            }
            if (fresh.getBucketID() == same.getEndBucketId()) {
                writeRun(writer, same.getStreamID(), same.getBucketID(), fresh.getEndBucketId());
                stored->advance();
                ++next;
                break;
            }
            writeRecord(writer, same);
            stored->advance();
        }
    }
    for (; next != added.end(); ++next) {
        writeRecord(writer, *next);
    }
    for (; storedLeft(); stored->advance()) {
        writeRecord(writer, **stored);
    }
}

std::unique_ptr<DataKeyHeader> loadCurrentHeader(const orvik::Path& encryptPath, uint64_t fileId)
{
    const orvik::ScopedFd fd(get_header_path_by_file_id(encryptPath, fileId), O_RDONLY | O_CLOEXEC);
    return std::make_unique<DataKeyHeader>(fd, OpenAction::Read);
}

// Null for a key file pair that this commit creates and that has no stored ranges.
std::unique_ptr<DataKeyReferenceIterator> openStoredRanges(const orvik::Path& encryptPath, uint64_t fileId,
                                                           bool createNewFile)
{
    try {
        return std::make_unique<DataKeyReferenceIterator>(encryptPath, fileId, OpenAction::Read,
                                                          makeLocalKeyIoHelper());
    } catch (const orvik::exception::FileNotExist&) {
        if (!createNewFile) {
            throw;
        }
        return nullptr;
    }
}

// The key count after the commit: the stored keys, extended by the new ones.
uint32_t newKeyCount(uint32_t storedCount, const KeyFileCtx& ctx)
{
    for (const DataKeyInfo& key : ctx.updatedKeys) {
        if (get_key_index(key.id) >= storedCount) {
            ORVIK_THROW(engine_error::DedupException,
                        "key start index, expect [%u], current key id [%lu], get_key_index(key.id)[%u] ", storedCount,
                        key.id, get_key_index(key.id));
        }
    }
    if (ctx.newKeys.empty()) {
        return storedCount;
    }
    const uint32_t firstSlot = get_key_index(ctx.newKeys.front().id);
    if (firstSlot != storedCount) {
        ORVIK_THROW(engine_error::DedupException,
                    "key start index inconsistent, expect [%u], current first add [%u], newKeys counts[%zd]",
                    storedCount, firstSlot, static_cast<ssize_t>(ctx.newKeys.size()));
    }
    const uint32_t count = get_key_index(ctx.newKeys.back().id) + 1;
    if (count < firstSlot + 1) {
        ORVIK_THROW(engine_error::DedupException, "invalid workflow: newDataSize[%zd], key index[%u]",
                    static_cast<ssize_t>(count * ENC_DATA_KEY_SIZE), firstSlot);
    }
    return count;
}

void readStoredKeys(const orvik::Path& encryptPath, uint64_t fileId, const DataKeyHeader& header, uint32_t count,
                    char* area)
{
    const orvik::ScopedFd fd(get_key_path_by_file_id(encryptPath, fileId), O_RDONLY | O_CLOEXEC);
    const size_t length = static_cast<size_t>(count) * ENC_DATA_KEY_SIZE;
    const size_t got = fd.pread(area, length, 0);
    if (got != length) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "failed to read data key file, fileId %lu, ret %zu", fileId, got);
    }
    header.checkKeyCrc(orvik::crc32(0, area, length));
}

// A key list that was not cut by key file could name a slot outside the area or another file.
void placeKey(const DataKeyInfo& key, uint64_t fileId, uint32_t count, char* area)
{
    checkEncKeySize(key);
    const uint32_t slot = get_key_index(key.id);
    if (get_key_file_id(key.id) != fileId || slot >= count) {
        ORVIK_THROW(engine_error::DedupException, "invalid workflow: key id[%lu], fileId[%lu], key count[%u]", key.id,
                    fileId, count);
    }
    std::memcpy(area + static_cast<size_t>(slot) * ENC_DATA_KEY_SIZE, key.data.data(), ENC_DATA_KEY_SIZE);
}

// The key area after the commit: the stored keys, then the new and replaced ones in their slots.
// The header takes the new key count and key CRC.
std::string buildKeyArea(const orvik::Path& encryptPath, uint64_t fileId, const KeyFileCtx& ctx, DataKeyHeader& header)
{
    const uint32_t storedCount = getCheckedKeyCount(header, get_header_path_by_file_id(encryptPath, fileId));
    const uint32_t count = newKeyCount(storedCount, ctx);
    std::string area(static_cast<size_t>(count) * ENC_DATA_KEY_SIZE, '\0');
    if (!ctx.createNewFile) {
        readStoredKeys(encryptPath, fileId, header, storedCount, area.data());
    }
    for (const EncDataKeyList* keys : {&ctx.newKeys, &ctx.updatedKeys}) {
        for (const DataKeyInfo& key : *keys) {
            placeKey(key, fileId, count, area.data());
        }
    }
    header.setKeyCrc(orvik::crc32(0, area.data(), area.size()));
    header.setKeyStartIndex(count);
    return area;
}

void writeKeyFile(const orvik::Path& path, const std::string& area)
{
    Redundancy parity(DATA_KEY_REDUNDANCY_COVERAGE);
    parity.scan(area.data(), area.size());
    const auto [block, blockSize, dataSize, dataCrc] = parity.flush();
    const orvik::ScopedFd fd(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, KeyFileMode);
    fd.write(area.data(), area.size());
    fd.lseek(static_cast<int64_t>(DATA_ENTIRE_SIZE), SEEK_SET);
    fd.write(block.get(), blockSize);
    fd.fsync();
}

} // namespace

void update_key_range_record_and_data(const orvik::Path& encryptPath, const orvik::Path& encryptWritePath,
                                      uint64_t fileId, const KeyFileCtx& fileCtx,
                                      std::list<DataKeyTmpContext>& keyTmpCtx)
{
    auto ownedHeader =
        fileCtx.createNewFile ? std::make_unique<DataKeyHeader>() : loadCurrentHeader(encryptPath, fileId);
    // The writer owns the header; the key fields are set through this pointer before its flush.
    DataKeyHeader* const header = ownedHeader.get();
    RecordWriteAdv writer(prepare_datakey_header_path_by_file_id(encryptWritePath, fileId), std::move(ownedHeader),
                          BUCKET_REFERENCE_RECORD_REDUNDANCY_COVERAGE, KeyFileMode);

    mergeRanges(writer, openStoredRanges(encryptPath, fileId, fileCtx.createNewFile).get(), fileCtx.rangeRecords);

    std::optional<std::string> keyArea;
    if (fileCtx.isAddOrUpdateKey) {
        keyArea = buildKeyArea(encryptPath, fileId, fileCtx, *header);
    }
    writer.flush(true);
    if (keyArea) {
        writeKeyFile(prepare_datakey_path_by_file_id(encryptWritePath, fileId), *keyArea);
    }
    keyTmpCtx.push_back({fileId, fileCtx.isAddOrUpdateKey, fileCtx.createNewFile});
}

} // namespace DedupEngine
