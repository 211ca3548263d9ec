// Bucket files: header, chunk size table, chunk data and the check part, read chunk by chunk and
// checked whole.
#include <algorithm>
#include <vector>

#include "engine_image.h"
#include "orvik/dir_util.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/repository/bucket_file_write.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_info.h"

using namespace DedupEngine;

namespace {

constexpr uint8_t Stream = 2;
constexpr uint64_t BucketId = 77;
// Chunks read one by one; a forged chunk count must not make a run slow.
constexpr uint32_t MaxChunksRead = 8;
// Packed 15-bit records of the chunk size table, behind the header.
constexpr uint64_t SizeRecordBits = 15;

void fixImage(std::string& image)
{
    const uint64_t chunks =
        std::min<uint64_t>(engine_fuzz::field<uint32_t>(image, BucketFileHeader::OFF_CHUNK_NUM), BUCKET_MAX_CHUNK_NUM);
    palisor::fuzz::storeCrc(image, BucketFileHeader::OFF_CHUNK_SIZE_CRC, IndexHeader::LENGTH,
                            IndexHeader::LENGTH + (SizeRecordBits * chunks + 7) / 8);
    engine_fuzz::fixHeaderCrc(image);
}

void readAll(const BucketFileRead& reader)
{
    std::vector<char> buffer(FIXED_CHUNK_LENGTH);
    const uint32_t chunks = std::min<uint32_t>(reader.getChunkNum(), MaxChunksRead);
    for (uint32_t i = 0; i < chunks; ++i) {
        palisor::fuzz::runReader([&] {
            if (reader.hasCompress()) {
                reader.checkRead(buffer.data(), buffer.size(), i, 1);
                reader.read(i, 1, true);
                reader.getReadPos(i, 1);
            } else {
                reader.read(i, 17, buffer.data(), 100);
            }
        });
    }
    palisor::fuzz::runReader([&] { reader.checkIntegrity(); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string image = engine_fuzz::bytesOf(data, size);
    fixImage(image);
    const palisor::fuzz::ScratchDir dir;
    const std::string bucketPath = getBucketRelativePath(Stream, BucketId).str();
    dir.write("first/" + bucketPath, image);
    // The chunk CRC table's own CRC is in the header, its place follows from the size table: a
    // first reader finds it, the second reads the image with that CRC made valid as well.
    palisor::fuzz::runReader([&] {
        const BucketFileRead probe(dir.file("first"), Stream, BucketId);
        if (probe.hasCompress() && probe.isChunkCrcEnabled()) {
            const uint64_t table = probe.getCheckPartOffset();
            palisor::fuzz::storeCrc(image, BucketFileHeader::OFF_CRC_OF_CHUNK_CRC, table,
                                    table + uint64_t{4} * probe.getNonEmptyChunkNum());
            engine_fuzz::fixHeaderCrc(image);
        }
    });
    dir.write("second/" + bucketPath, image);
    return palisor::fuzz::runReader([&] { readAll(BucketFileRead(dir.file("second"), Stream, BucketId)); });
}

namespace {

std::string chunkBytes(uint32_t index)
{
    std::string bytes(FIXED_CHUNK_LENGTH, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i < 64 * index ? (i * 7919 + index) >> 3 : 'a' + index);
    }
    return bytes;
}

std::vector<std::string> seeds()
{
    constexpr uint32_t Compressed = BUCKET_MODE_COMPRESS;
    const uint32_t modes[] = {Compressed | BUCKET_MODE_CHUNK_CRC, Compressed | BUCKET_MODE_INPLACE_PARITY,
                              BUCKET_MODE_INPLACE_PARITY};
    std::vector<std::string> seeds;
    for (const uint32_t mode : modes) {
        const palisor::fuzz::ScratchDir pool;
        BucketFileWrite writer(Stream, BucketId, mode, std::nullopt,
                               std::make_unique<FileBucketWriter>(pool.path(), Stream, BucketId, std::nullopt));
        for (uint32_t i = 0; i < 3; ++i) {
            const std::string bytes = chunkBytes(i);
            Chunk chunk(bytes.data(), bytes.size());
            CompressType type = CompressType::None;
            if ((mode & BUCKET_MODE_COMPRESS) != 0 && chunk.tryCompress(CompressType::Lz4)) {
                type = CompressType::Lz4;
            }
            writer.writeBuf(type, std::move(chunk));
        }
        writer.flush();
        writer.releaseBucketWriter();
        seeds.push_back(orvik::readFile(getBucketFilePath(pool.path(), Stream, BucketId)));
    }
    return seeds;
}

} // namespace

PALISOR_FUZZ_SEEDS(seeds);
