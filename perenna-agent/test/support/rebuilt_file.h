/*
 * Turns a recorded file back into plain bytes so that a test can compare them with its source
 * image. The rebuild walks the segments in order, reads each addressed chunk from its bucket file,
 * decrypts it if a key is given, decompresses it and puts it at its offset in a zero-filled
 * buffer. Bucket files must already lie in the pool directory. Inconsistent input, such as an
 * unclosed file or a block of the wrong length, ends in an exception rather than a partial result.
 */
#pragma once

// A backed-up file rebuilt from what the server recorded: the segments of its write updates and the
// stored bucket files, each chunk decrypted with OpenSSL's AES-256-CTR and decompressed with the
// codec's own library, independently of the pipeline's readers of its own chunks.

#include <gtest/gtest.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "palisor/testing/file_io.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/stored_buckets.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/repository/bucket_util.h"

namespace agent_test {

// Counter mode XORs the input with a key stream, so the encrypt calls also decrypt, and the output
// is as long as the input with no final padding step. `key` must hold 32 bytes and `iv` 16;
// neither length is checked here.
inline std::string aes256Ctr(const std::string& input, const std::string& key, const char* iv)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string output(input.size(), '\0');
    int written = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &written,
                          reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size())) != 1) {
        throw std::runtime_error("AES-256-CTR failed");
    }
    return output;
}

inline std::string decompressed(const std::string& stored, DedupEngine::CompressType type)
{
    std::string block(DedupEngine::FIXED_CHUNK_LENGTH, '\0');
    switch (type) {
    case DedupEngine::CompressType::None:
        return stored;
    case DedupEngine::CompressType::Lz4:
        // LZ4 returns a negative number for malformed input and the decoded length otherwise, so
        // this one comparison rejects both damaged and short blocks.
        if (LZ4_decompress_safe(stored.data(), block.data(), static_cast<int>(stored.size()),
                                static_cast<int>(block.size())) != static_cast<int>(block.size())) {
            throw std::runtime_error("not an LZ4 block of 4096 bytes");
        }
        return block;
    case DedupEngine::CompressType::ZSTD:
        // An error code from zstd is a very large size_t, so it fails this comparison too.
        if (ZSTD_decompress(block.data(), block.size(), stored.data(), stored.size()) != block.size()) {
            throw std::runtime_error("not a zstd frame of 4096 bytes");
        }
        return block;
    default:
        throw std::runtime_error("unexpected compress type");
    }
}

using palisor::testing::copyBucketsFromDataChannel;

// The file's bytes from its segments and the buckets of `pool`; `key` when the buckets are encrypted.
inline std::string rebuildFile(const palisor::testing::StatefulBackupService::StoredFile& file, const std::string& pool,
                               const std::optional<std::string>& key)
{
    if (!file.eofSize) {
        throw std::runtime_error("the file was never closed");
    }
    // Zero-filled up front, which is what lets segments without an address be skipped.
    std::string bytes(static_cast<size_t>(*file.eofSize), '\0');
    std::map<uint64_t, std::unique_ptr<DedupEngine::BucketFileRead>> buckets;
    for (const DedupEngine::SegmentInfo& segment : file.segments) {
        if (!segment.hasAddress()) {
            continue; // zeros and holes read as zeros
        }
        DedupEngine::ChunkAddress address = segment.getAddress();
        for (uint64_t i = 0; i < segment.getNum(); ++i, address.advance(1, true)) {
            // Looked up again for each chunk, as advancing the address may change its id; a reader
            // is opened on first use and then kept for later segments.
            auto& bucket = buckets[address.getAddrID()];
            if (!bucket) {
                bucket = std::make_unique<DedupEngine::BucketFileRead>(orvik::Path(pool), address.getStreamID(),
                                                                       address.getBucketID());
            }
            auto [data, infos] = bucket->read(address.getChunkIdx(), 1, false);
            std::string stored(data.get(), infos.at(0).size);
            if (key) {
                char iv[16];
                // The vector is derived from the chunk's address, so a chunk decrypts properly
                // only with the address it was stored under.
                DedupEngine::getInitialVector(address, iv);
                stored = aes256Ctr(stored, *key, iv);
            }
            // Decryption comes first because the compressed form is what was encrypted.
            const std::string block = decompressed(stored, infos.at(0).type);
            const uint64_t offset = segment.getOffset() + i * DedupEngine::FIXED_CHUNK_LENGTH;
            // Checked before the write, since replace could otherwise lengthen the string. With a
            // size of 10000, a 4096-byte block at 8192 would end at 12288 and is refused.
            if (offset + block.size() > bytes.size()) {
                throw std::runtime_error("a segment reaches past the end of the file");
            }
            // Where segments overlap, the later one in the list wins.
            bytes.replace(offset, block.size(), block);
        }
    }
    return bytes;
}

// Chunks of the given types the file's segments hold.
inline uint64_t chunksOfType(const palisor::testing::StatefulBackupService::StoredFile& file,
                             std::initializer_list<DedupEngine::ChunkType> types)
{
    uint64_t count = 0;
    for (const DedupEngine::SegmentInfo& segment : file.segments) {
        if (std::find(types.begin(), types.end(), segment.getType()) != types.end()) {
            // Adds chunks, not segments: matching segments of 3 and 5 chunks give 8.
            count += segment.getNum();
        }
    }
    return count;
}

} // namespace agent_test
