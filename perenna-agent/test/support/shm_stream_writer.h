// Writes a file into a worker stream as a stream client does: records of the mapped write buffer,
// both slots in flight; and checks the file rebuilt from what the loopback server stored.
#pragma once

#include <gtest/gtest.h>
#include <lz4.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chunk_info_blocks.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/stateful_backup_service.h"
#include "rebuilt_file.h"
#include "source_images.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/worker/client.h"

namespace agent_test {

// Zero and Hole both read as zero bytes in the image. Only the hole set tells them apart.
enum class Kind { Data, Zero, Hole };

// Classifies the block at `offset`, which must be a multiple of BlockSize with a whole block
// behind it, since BlockSize bytes are read without a bounds check.
inline Kind kindAt(const SourceImage& image, uint64_t offset)
{
    // The hole set is asked before the bytes, because a hole holds zeros in the image too and
    // would otherwise come back as Zero. With 128 KiB units, offset 393216 falls into unit 3.
    if (image.holeUnits.count(offset / SourceImage::HoleUnit) != 0) {
        return Kind::Hole;
    }
    const char* block = image.bytes.data() + offset;
    return std::all_of(block, block + SourceImage::BlockSize, [](char c) { return c == 0; }) ? Kind::Zero : Kind::Data;
}

// Cuts a file into requests, lets a fill callback put each one's bytes into a slot, and sends it.
// The client and the buffer are borrowed and must outlive the writer. The buffer must hold two
// slots, 4194304 bytes.
class ShmStreamWriter {
public:
    static constexpr uint64_t SlotLen = 2097152;
    // One request: the records of one stretch of the file and the bytes they put into the slot.
    using FillRequest = std::function<DedupAgent::Worker::RequestCmd::WriteShm(uint64_t start, char* slotBytes)>;

    ShmStreamWriter(DedupAgent::Worker::Client& client, char* buffer) : _client(client), _buffer(buffer) {}

    // Requests of `stretch` bytes of the file each, alternating between the two slots with both
    // in flight: a slot is written again only once its previous request was answered. An error
    // answer or notification throws.
    void writeFile(uint64_t begin, uint64_t end, uint64_t stretch, const FillRequest& fill)
    {
        using namespace DedupAgent::Worker;
        // Sequence numbers sent but not yet answered, oldest first, two at the most.
        std::deque<uint64_t> pending;
        // Takes one answer and matches it against the oldest pending request, so answers have to
        // arrive in the order of sending. The number is popped only after the check, as the error
        // text still needs it.
        const auto answer = [&] {
            ResponseCmd::WriteShm response;
            ResponseCmd::Notify notify;
            int64_t budget = Client::NoLimit;
            _client.recvResponse(CMD_WRITE_SHM, response, notify, budget);
            if (!response.err.empty() || !notify.err.empty() || response.seqId != pending.front()) {
                throw std::runtime_error("write " + std::to_string(pending.front()) + " answered as " +
                                         std::to_string(response.seqId) + ": [" + response.err + "], notified [" +
                                         notify.err + "]");
            }
            pending.pop_front();
        };
        uint64_t seq = 0;
        for (uint64_t start = begin; start < end; start += stretch, ++seq) {
            // With two requests in flight the next slot still belongs to the oldest one: request 2
            // goes to slot 0, which request 0 filled. Its answer must be taken before `fill`
            // overwrites those bytes.
            if (pending.size() == 2) {
                answer();
            }
            const int slotId = static_cast<int>(seq % 2);
            // `fill` only supplies the records. The sequence number and slot are set below, so
            // whatever it puts there is overwritten.
            RequestCmd::WriteShm request = fill(start, _buffer + slotId * SlotLen);
            request.seqId = seq;
            request.bufSlotId = static_cast<int16_t>(slotId);
            _client.sendAsync(CMD_WRITE_SHM, request);
            pending.push_back(seq);
        }
        // Collects the last one or two answers, so that their errors surface in this call and both
        // slots are free when a later call starts again at sequence 0 and slot 0.
        while (!pending.empty()) {
            answer();
        }
    }

    // Data records carry the raw bytes; zeros and holes travel as descriptions only.
    void writeRaw(const SourceImage& image, uint64_t begin, uint64_t last)
    {
        namespace RequestCmd = DedupAgent::Worker::RequestCmd;
        // Both bounds must be multiples of BlockSize, as the blocks are classified whole. A range
        // of 5 MiB becomes three requests of 2, 2 and 1 MiB.
        writeFile(begin, last, SlotLen, [&](uint64_t start, char* bytes) {
            RequestCmd::WriteShm request;
            const uint64_t end = std::min(start + SlotLen, last);
            for (uint64_t offset = start; offset < end;) {
                const Kind kind = kindAt(image, offset);
                uint64_t runEnd = offset + SourceImage::BlockSize;
                // Neighbouring blocks of one kind share a record. Two data blocks followed by a
                // zero block at the start of a file give a Data record at 0 of 8192 bytes and a
                // Zero record at 8192 of 4096 bytes.
                while (runEnd < end && kindAt(image, runEnd) == kind) {
                    runEnd += SourceImage::BlockSize;
                }
                RequestCmd::WriteShm::DataRecord record;
                record.offset = static_cast<int64_t>(offset);
                record.len = static_cast<int64_t>(runEnd - offset);
                record.type = kind == Kind::Data ? DedupEngine::Data
                                                 : (kind == Kind::Zero ? DedupEngine::Zero : DedupEngine::Hole);
                // The slot mirrors the stretch: a block 12288 bytes into it lies 12288 bytes into
                // the slot. Zero and hole runs leave gaps that keep whatever an earlier request
                // put there, and the raw bytes cannot outgrow the slot.
                record.slotOffset = static_cast<int32_t>(offset - start);
                if (kind == Kind::Data) {
                    std::memcpy(bytes + record.slotOffset, image.bytes.data() + offset, runEnd - offset);
                }
                request.records.push_back(record);
                offset = runEnd;
            }
            return request;
        });
    }

    // Data units come as the source repository holds them: LZ4-compressed where that is shorter,
    // with their fingerprint and source address; zero units as descriptions; holes as records.
    void writeCopyBlocks(const SourceImage& image)
    {
        constexpr uint64_t Block = SourceImage::BlockSize;
        // Half a slot of file, 256 blocks, per request: units that do not compress go in at full
        // size together with their descriptions, so a full slot's worth of file could need more
        // than the slot holds.
        const uint64_t stretch = SlotLen / 2;
        writeFile(0, image.size(), stretch, [&](uint64_t start, char* bytes) {
            namespace RequestCmd = DedupAgent::Worker::RequestCmd;
            RequestCmd::WriteShm request;
            const uint64_t end = std::min(start + stretch, image.size());
            // Write position in the slot. Unlike in writeRaw, the blocks are packed one after
            // another, so a record's slotOffset says nothing about its place in the file.
            int32_t used = 0;
            for (uint64_t offset = start; offset < end;) {
                const bool hole = kindAt(image, offset) == Kind::Hole;
                RequestCmd::WriteShm::DataRecord record;
                record.offset = static_cast<int64_t>(offset);
                record.slotOffset = used;
                record.type = hole ? DedupEngine::Hole : DedupEngine::Data;
                std::vector<BlockChunk> chunks;
                uint64_t runEnd = offset;
                // Only a change between hole and non-hole ends the run. Zero units stay inside a
                // Data record as chunks of their own, so data, zero, data makes one record with
                // three chunks. For a hole the loop just moves runEnd forward.
                for (; runEnd < end && (kindAt(image, runEnd) == Kind::Hole) == hole; runEnd += Block) {
                    if (hole) {
                        continue;
                    }
                    BlockChunk chunk;
                    chunk.offset = runEnd;
                    if (kindAt(image, runEnd) == Kind::Zero) {
                        chunk.type = DedupEngine::ChunkType::Zero;
                        chunks.push_back(chunk);
                        continue;
                    }
                    const char* unit = image.bytes.data() + runEnd;
                    // The fingerprint is taken over the plain unit before compression, so it does
                    // not depend on whether the compressed or the raw form is sent.
                    SHA256(reinterpret_cast<const unsigned char*>(unit), Block, chunk.fingerprint.data());
                    const uint64_t n = runEnd / Block;
                    // Gives each block of the file its own source address, even where contents
                    // repeat. Block 10000 gets 900 + 1 = 901 and index 1808. The remainder stays
                    // below 8192 and so fits the 16 bits.
                    chunk.sourceAddress =
                        DedupEngine::ChunkAddress(5, 900 + n / 8192, static_cast<uint16_t>(n % 8192)).exportData();
                    chunk.data = lz4IfShorter(unit);
                    if (!chunk.data.empty()) {
                        chunk.compressType = DedupEngine::CompressType::Lz4;
                    } else {
                        // No gain from compression: the raw unit is sent and compressType keeps
                        // its initial value.
                        chunk.data.assign(unit, Block);
                    }
                    chunks.push_back(std::move(chunk));
                }
                // The two lengths measure different things: a hole's is the stretch of file it
                // covers, a data record's is the size of its chunk info block in the slot. A hole
                // takes no slot space, so `used` stays put.
                if (hole) {
                    record.len = static_cast<int64_t>(runEnd - offset);
                } else {
                    const std::string block = chunkInfoBlock(chunks);
                    std::memcpy(bytes + used, block.data(), block.size());
                    record.len = static_cast<int64_t>(block.size());
                    used += static_cast<int32_t>(block.size());
                }
                request.records.push_back(record);
                offset = runEnd;
            }
            EXPECT_LE(static_cast<uint64_t>(used), SlotLen);
            return request;
        });
    }

    // The unit LZ4-compressed, or nothing when that makes it no shorter.
    static std::string lz4IfShorter(const char* unit)
    {
        constexpr uint64_t Block = SourceImage::BlockSize;
        // LZ4's worst case for 4096 bytes, 4128, so compression cannot fail for want of room.
        char compressed[LZ4_COMPRESSBOUND(4096)];
        const int size = LZ4_compress_default(unit, compressed, static_cast<int>(Block), sizeof(compressed));
        // A result of exactly 4096 bytes counts as no gain, 4095 is kept. A kept result has at
        // least one byte, so an empty string can stand for "send it raw".
        if (size <= 0 || static_cast<uint64_t>(size) >= Block) {
            return {};
        }
        return std::string(compressed, static_cast<size_t>(size));
    }

private:
    DedupAgent::Worker::Client& _client;
    char* _buffer;
};

// The file at `path` rebuilt from the stored segments and the uploaded buckets of the commits
// `sequenceIds` equals the image.
inline void expectRebuilt(palisor::testing::StatefulBackupService& service,
                          palisor::testing::LoopbackBackupServer& server, const std::string& pool,
                          const std::string& path, const SourceImage& image, const std::vector<uint64_t>& sequenceIds,
                          const std::optional<std::string>& key)
{
    const auto file = service.file(path);
    // The ASSERT checks return from this helper only. The calling test runs on unless it looks for
    // fatal failures itself.
    ASSERT_TRUE(file.has_value());
    // The buckets have to be in `pool` before the rebuild, which is given that directory to work
    // from.
    copyBucketsFromDataChannel(*file, server.dataChannel(), sequenceIds, pool);
    const std::string rebuilt = rebuildFile(*file, pool, key);
    // The sizes must match before the comparison below: std::mismatch is given no end for the
    // image and would read past a shorter one.
    ASSERT_EQ(rebuilt.size(), image.size());
    const auto [at, _] = std::mismatch(rebuilt.begin(), rebuilt.end(), image.bytes.begin());
    // Reports the first differing offset instead of comparing the strings directly, which would
    // print both files on a failure.
    EXPECT_TRUE(at == rebuilt.end()) << "the rebuilt file differs first at byte " << (at - rebuilt.begin());
}

} // namespace agent_test
