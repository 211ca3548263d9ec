/*
 * Shrinks compressed buckets by dropping deleted extents, judges whether that is worth the work,
 * and collects the bucket ids present in a pool directory. Compaction builds the whole new file in
 * memory and returns it as bytes; storing it is up to the caller. The three tasks share no state.
 */
#include "zelmdedup-engine/repository/bucket_compact.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_memory_file.h"
#include "repository/bucket_check_part.h"
#include "util/redundancy.h"
#include "util/util.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/repository/bucket_size_table.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/config.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

// Copies the chunks that remain and records a removed one with size 0, so that chunk indices keep
// their meaning. The image holds the header, the size table at IndexHeader::LENGTH, chunk data
// from COMPRESS_RESERVED_LENG, then the check part if the mode has one, then the redundancy block
// of the size table. Returns the number of chunks copied, the image and its length.
std::tuple<uint32_t, std::string, uint64_t> bucketRemoveExtent(const std::shared_ptr<BucketFileRead>& reader,
                                                               const BukExtentSet& delBukExtSet)
{
    if (!reader->hasCompress()) {
        ORVIK_THROW(engine_error::DedupException, "not compressed bucket is not allowed");
    }
    const uint32_t chunkNum = reader->getChunkNum();
    const bool chunkCrc = reader->isChunkCrcEnabled();
    const bool parity = reader->isInplaceParityEnabled();
    const char* oldCrcTable = chunkCrc ? reader->readChunkCrc() : nullptr;

    ParityStore parityStore;
    ChunkCrcStore crcStore;
    SizeStore sizeStore(SizeStore::StorageTypeBucket);
    orvik::ScopedMemoryFd image(BucketFileUtility::MemoryBufferSize);
    // Leaves room for the header and the size table, which are written last because their contents
    // depend on the loop.
    image.lseek(COMPRESS_RESERVED_LENG, SEEK_SET);
    size_t crcOffset = 0;
    uint32_t kept = 0;
    std::array<char, FIXED_CHUNK_LENGTH> chunk{};
    for (uint32_t i = 0; i < chunkNum; ++i) {
        if (i >= BUCKET_MAX_CHUNK_NUM) {
            ORVIK_THROW(engine_error::DedupException, "too much chunk[%u]", i);
        }
        if (delBukExtSet.test(i / BUCKET_EXTENT_CHUNK_NUM)) {
            sizeStore.add(CompressType::Compacted, 0);
            // The old table has no entry for an empty chunk, so the offset moves past a removed
            // chunk only if it had bytes.
            if (chunkCrc && reader->getChunkSize(i) > 0) {
                crcOffset += ChunkCrcStore::ChunkCrcSize;
            }
            continue;
        }
        // Stored bytes as they are: no decompression, decryption or CRC computation.
        const CompressInfo info = reader->read(chunk.data(), chunk.size(), i, 1, false).front();
        if (chunkCrc) {
            // A chunk's CRC does not depend on its neighbours, so the old entry can be copied.
            crcStore.appendCrc(oldCrcTable + crcOffset);
            crcOffset += ChunkCrcStore::ChunkCrcSize;
        } else if (parity) {
            // Removed chunks are still mixed into the old stripes, so parity is built anew; the
            // unchanged index keeps a chunk in its stripe.
            parityStore.add(i, chunk.data(), info.size);
        }
        sizeStore.add(info.type, info.size);
        image.write(chunk.data(), info.size);
        ++kept;
    }

    BucketFileHeader header(BucketFileVersion::MAJOR_VAULT);
    if (chunkCrc) {
        const auto [table, length, crc] = crcStore.flush();
        image.write(table.get(), length);
        header.setCrcOfChunkCrc(crc);
    } else if (parity) {
        const auto [stripes, length] = parityStore.flush();
        image.write(stripes.get(), length);
    }
    const auto [sizeTable, sizeTableLength] = sizeStore.flush();
    Redundancy redundancy(SIZE_REDUNDANCY_COVERAGE);
    redundancy.scan(sizeTable.get(), sizeTableLength);
    const auto [block, blockLength, dataLength, sizeTableCrc] = redundancy.flush();
    image.write(block.get(), blockLength);

    header.setMode(reader->getMode());
    header.setChunkNum(chunkNum);
    header.setChunkSizeCrc(sizeTableCrc);
    if (reader->hasEncrypt()) {
        header.setKeyId(reader->getKeyId());
    }
    image.pwrite(header.output(), header.size(), 0);
    image.pwrite(sizeTable.get(), sizeTableLength, IndexHeader::LENGTH);
    return {kept, std::string(image.cdata(), image.size()), image.size()};
}

std::tuple<uint32_t, std::string, uint64_t> bucketRemoveExtent(const orvik::Path& poolPath, uint8_t streamId,
                                                               uint64_t bukId, const BukExtentSet& delBukExtSet)
{
    return bucketRemoveExtent(std::make_shared<BucketFileRead>(poolPath, streamId, bukId), delBukExtSet);
}

// Compares the expected size of extCount extents with the present file size. The compression ratio
// comes from the file itself if the chunk count is known: 3145728 bytes for 1024 chunks of 4096
// bytes give 75 percent. Otherwise the configured or default estimate is used.
bool checkCompactThreshold(const orvik::Path& configPath, uint8_t extCount, uint64_t bukFileSize, bool isBukWormLock,
                           const std::optional<uint64_t>& chunkCount)
{
    constexpr uint64_t DefaultMinReduceBytes = 16777216;
    constexpr uint32_t DefaultCompressPercent = 70;
    constexpr uint64_t ExtentBytes = BUCKET_EXTENT_CHUNK_NUM * FIXED_CHUNK_LENGTH;

    // Rules out a division by zero; an unset count does not equal 0 and goes on.
    if (chunkCount == uint64_t{0}) {
        return false;
    }
    const CompactThreshold threshold = ConfigLoader::GetCompactThreshold(configPath);
    const uint32_t percent =
        isBukWormLock ? threshold.reducePercentWorm.value_or(70) : threshold.reducePercent.value_or(50);
    const uint64_t minBytes =
        (isBukWormLock ? threshold.minimalReduceSizeWorm : threshold.minimalReduceSize).value_or(DefaultMinReduceBytes);
    const uint64_t compressPercent = chunkCount ? bukFileSize * 100 / (*chunkCount * FIXED_CHUNK_LENGTH)
                                                : threshold.estimatedCompressPercent.value_or(DefaultCompressPercent);
    const uint64_t estimateFileSize = extCount * compressPercent * ExtentBytes / 100;
    ORVIK_LOG_DEBUG("checkCompactThreshold(): estimateFileSize[%lu], extCount[%u], bukFileSize[%lu], "
                    "reduceThreshPercent[%u], minReduceBytes[%lu], compressPercent[%lu]",
                    estimateFileSize, unsigned{extCount}, bukFileSize, percent, minBytes, compressPercent);
    // Either gain is enough. At 50 percent and 16 MiB, a 40 MiB file qualifies below 20 MiB by
    // ratio, and still at 22 MiB because 16 + 22 is less than 40. Adding avoids a subtraction that
    // could wrap.
    return estimateFileSize < bukFileSize * (100 - percent) / 100 || minBytes + estimateFileSize < bukFileSize;
}

namespace {

// The bucket files below one directory of a stream's tree: "<id>.buk" files and numbered layers.
void traverseStreamDir(const orvik::Path& dirPath, uint8_t streamId, BucketSet& bukSet)
{
    std::optional<orvik::ScopedDir> dir;
    try {
        dir.emplace(dirPath);
    } catch (const orvik::exception::NotDir&) {
        // A plain file with a numeric name is skipped, while other failures to open a directory
        // end the scan.
        ORVIK_LOG_WARNING("Invalid file[%s] in Pool", dirPath.c_str());
        return;
    }
    while (const char* entry = dir->read()) {
        const std::string name(entry);
        if (endswith(name.c_str(), BUCKET_FILE_SUFFIX)) {
            const std::string stem = name.substr(0, name.size() - std::string_view(BUCKET_FILE_SUFFIX).size());
            const auto bukId = isNumber(stem.c_str()) ? orvik::fmt::tryToUint64(stem) : std::nullopt;
            if (!bukId || *bukId >= MAX_BUCKET_NUM) {
                ORVIK_LOG_WARNING("Invalid file[%s] in Pool", orvik::Path(dirPath).join(name).c_str());
                continue;
            }
            bukSet.set(ChunkAddress::makeAddrID(streamId, *bukId), true);
        } else if (isNumber(name.c_str())) {
            traverseStreamDir(orvik::Path(dirPath).join(name), streamId, bukSet);
        }
    }
}

} // namespace

// Adds to bukSet without clearing it. Entries not named by a number up to 255 cannot be streams
// and are passed over. A poolPath that is not a directory throws here, unlike the entries below
// it.
void traverseBucketFile(const orvik::Path& poolPath, BucketSet& bukSet)
{
    orvik::ScopedDir pool(poolPath);
    while (const char* entry = pool.read()) {
        const std::string name(entry);
        if (!isNumber(name.c_str())) {
            continue;
        }
        // A number too wide for 64 bits is above 255 as well.
        const auto streamId = orvik::fmt::tryToUint64(name);
        if (!streamId || *streamId > UINT8_MAX) {
            continue;
        }
        traverseStreamDir(orvik::Path(poolPath).join(name), static_cast<uint8_t>(*streamId), bukSet);
    }
}

} // namespace DedupEngine
