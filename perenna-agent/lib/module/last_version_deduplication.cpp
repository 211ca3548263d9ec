/*
 * Decides whether a chunk equals the one at its offset in the file's previous version. A
 * strategy's getReferenceBlock asks the server about a batch of chunks and wraps the answer in a
 * ReferenceBlock. The caller then passes the same chunks to isDedup in offset order, and finally
 * calls ensureResultConsumed. The server variant compares with fingerprints in the response, while
 * the agent variant gets chunk maps and looks the fingerprints up in the local pool. Both walk the
 * answer with a cursor that moves only forward.
 */
#include "module/last_version_deduplication.h"

#include <cstring>

#include "module/stream_state.h"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

namespace {

using DedupEngine::ChunkInfo;
using DedupEngine::ChunkType;
using DedupEngine::FIXED_CHUNK_LENGTH;
using Block = DedupEngine::Grpc::Backup::Stream::ReferenceBlock_Block;

[[noreturn]] void throwInvalidChunkType(ChunkType type)
{
    ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid ChunkType[%u]", static_cast<unsigned>(type));
}

Block::TypeCase blockKindOf(const ChunkInfo& chunk)
{
    switch (chunk.getChunkType()) {
    case ChunkType::Raw:
        // A Raw chunk whose hash is the zero hash counts as zero, so it matches a zero block just
        // as a Zero chunk does.
        return chunk.isZeroHash() ? Block::kZero : Block::kData;
    case ChunkType::Zero:
        return Block::kZero;
    case ChunkType::Hole:
        return Block::kHole;
    default:
        throwInvalidChunkType(chunk.getChunkType());
    }
}

// Calling the mutable accessor selects the member that type_case reports, even if the message
// stays empty. getReferenceBlock relies on this when it compares the open block's kind with the
// next chunk's.
void setBlockKind(Block& block, Block::TypeCase kind)
{
    switch (kind) {
    case Block::kData:
        block.mutable_data();
        break;
    case Block::kZero:
        block.mutable_zero();
        break;
    default:
        block.mutable_hole();
        break;
    }
}

} // namespace

ServerSourceReferenceBlock::ServerSourceReferenceBlock(Grpc::BackupApi::ReferenceBlock_Response&& response)
    : _response(std::move(response))
{}

bool ServerSourceReferenceBlock::isDedup(const ChunkInfo& chunk)
{
    const uint64_t offset = chunk.getOffset();
    // The cursor stays on a block that covers the chunk, because the following chunks may lie in
    // it too. Blocks that end at or before the offset are skipped for good, so an earlier offset
    // asked about later would not be found.
    for (; _block < _response.blocks_size(); ++_block) {
        const Block& block = _response.blocks(_block);
        // The chunk lies in a gap between blocks and counts as changed, whatever its type. The
        // cursor stays, as this block may cover a later chunk.
        if (block.offset() > offset) {
            return false;
        }
        if (offset < block.offset() + FIXED_CHUNK_LENGTH * block.chunk_num()) {
            // Recorded before the kinds are compared: a block that covers a changed chunk is
            // consumed as well.
            _referencedBlock.insert(block.offset());
            if (blockKindOf(chunk) != block.type_case()) {
                return false;
            }
            // Zero blocks and holes carry no fingerprints, so equal kinds are enough.
            if (block.has_zero() || chunk.getChunkType() != ChunkType::Raw) {
                return true;
            }
            // A field shorter than its chunk count holds no fingerprint for the rest: a mismatch.
            const size_t at = (offset - block.offset()) / FIXED_CHUNK_LENGTH * DedupEngine::CHUNK_HASH_LENGTH;
            // Fingerprints lie back to back, one per chunk: the third chunk of a block has index 2
            // and starts at 2 * CHUNK_HASH_LENGTH.
            const std::string& fingerprints = block.data().fingerprints();
            return fingerprints.size() >= at + DedupEngine::CHUNK_HASH_LENGTH &&
                   std::memcmp(fingerprints.data() + at, chunk.getFingerprint().data(),
                               DedupEngine::CHUNK_HASH_LENGTH) == 0;
        }
    }
    return false;
}

void ServerSourceReferenceBlock::ensureResultConsumed() const
{
    // Compares distinct block offsets with the number of blocks, so it holds only after the whole
    // batch has gone through isDedup. An empty response passes; two blocks with the same offset do
    // not.
    if (_referencedBlock.size() != static_cast<size_t>(_response.blocks_size())) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "suspicious server response [%zu][%u]",
                    _referencedBlock.size(), static_cast<unsigned>(_response.blocks_size()));
    }
}

AgentSourceReferenceBlock::AgentSourceReferenceBlock(std::list<DedupEngine::ChunkMapRead>&& chunkMaps,
                                                     std::shared_ptr<DedupEngine::FingerprintLRU> pFingerprintLru,
                                                     const orvik::Path& poolPath)
    : _chunkMaps(std::move(chunkMaps)), _chunkMapIt(_chunkMaps.begin()), _pFingerprintLru(std::move(pFingerprintLru)),
      _poolPath(poolPath)
{}

bool AgentSourceReferenceBlock::isDedup(const ChunkInfo& chunk)
{
    const uint64_t offset = chunk.getOffset();
    for (; _chunkMapIt != _chunkMaps.end(); ++_chunkMapIt) {
        const DedupEngine::ChunkMapRead& map = *_chunkMapIt;
        // No map covers this offset. The loop ends without moving the cursor, and the chunk is
        // judged as lying in a hole of the previous version.
        if (offset < map.getOffset()) {
            break;
        }
        if (offset < map.getEndOffset()) {
            _referencedBlock.insert(map.getOffset());
            switch (chunk.getChunkType()) {
            case ChunkType::Raw:
            case ChunkType::Zero: {
                // A zero map has no stored chunk to look up, so the chunk's own hash decides.
                if (map.isZero()) {
                    return chunk.isZeroHash();
                }
                // The map's address belongs to its first chunk. Moving a copy by the shift for
                // this offset gives the address of the matching stored chunk and leaves the map
                // unchanged.
                DedupEngine::ChunkAddress address = map.getAddress();
                address.advance(map.getAddressShift(offset), true);
                const char* stored = _pFingerprintLru->getFingerprintChunkHash(_poolPath, address);
                return std::memcmp(stored, chunk.getFingerprint().data(), DedupEngine::CHUNK_HASH_LENGTH) == 0;
            }
            case ChunkType::Hole:
                return false;
            default:
                throwInvalidChunkType(chunk.getChunkType());
            }
        }
    }
    // Outside the maps the previous version had a hole, so only a Hole chunk is unchanged there.
    return chunk.getChunkType() == ChunkType::Hole;
}

void AgentSourceReferenceBlock::ensureResultConsumed() const
{
    if (_referencedBlock.size() != _chunkMaps.size()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "suspicious server response [%zu][%zu]",
                    _referencedBlock.size(), _chunkMaps.size());
    }
}

LastVersionDeduplication::LastVersionDeduplication(const StreamState& state)
    : _backupApi(state.auth(), state.getRetryPolicy())
{}

std::unique_ptr<ReferenceBlock> ServerSourceLastVersionDedup::getReferenceBlock(const StreamState&, uint64_t fileId,
                                                                                const std::list<ChunkInfo>& chunks)
{
    Grpc::BackupApi::ReferenceBlock_Request request;
    request.set_file_id(fileId);
    Block* open = nullptr;
    for (const ChunkInfo& chunk : chunks) {
        const Block::TypeCase kind = blockKindOf(chunk);
        // Extends the open block while the kind stays the same and offsets are adjacent. With
        // chunk length L, data chunks at 0 and L and a zero chunk at 2L become a data block of 2
        // and a zero block of 1.
        if (open != nullptr && open->type_case() == kind &&
            chunk.getOffset() == open->offset() + FIXED_CHUNK_LENGTH * open->chunk_num()) {
            open->set_chunk_num(open->chunk_num() + 1);
            continue;
        }
        open = request.add_blocks();
        open->set_offset(chunk.getOffset());
        open->set_chunk_num(1);
        setBlockKind(*open, kind);
    }
    return std::make_unique<ServerSourceReferenceBlock>(_backupApi.readReferenceBlock(request));
}

AgentSourceLastVersionDedup::AgentSourceLastVersionDedup(const StreamState& state, const orvik::Path& poolPath)
    : LastVersionDeduplication(state), _pFingerprintLru(std::make_shared<DedupEngine::FingerprintLRU>()),
      _poolPath(poolPath)
{}

std::list<AgentSourceLastVersionDedup::ChunkRange>
AgentSourceLastVersionDedup::_MakeChunkRanges(const std::list<ChunkInfo>& chunks)
{
    std::list<ChunkRange> ranges;
    for (const ChunkInfo& chunk : chunks) {
        // Chunk types play no part here, only adjacency. With chunk length L, offsets 0, L and 3L
        // give one range from 0 to 2L with count 2 and one from 3L to 4L with count 1.
        if (ranges.empty() || ranges.back().end != chunk.getOffset()) {
            ranges.push_back({0, chunk.getOffset(), chunk.getOffset()});
        }
        ++ranges.back().count;
        ranges.back().end += FIXED_CHUNK_LENGTH;
    }
    return ranges;
}

std::unique_ptr<ReferenceBlock> AgentSourceLastVersionDedup::getReferenceBlock(const StreamState&, uint64_t fileId,
                                                                               const std::list<ChunkInfo>& chunks)
{
    std::list<DedupEngine::ChunkMapRead> chunkMaps;
    for (const ChunkRange& range : _MakeChunkRanges(chunks)) {
        const uint64_t length = range.end - range.start;
        auto result =
            _backupApi.readCompositions(fileId, range.start, length, static_cast<uint32_t>(length), range.count);
        // The answer must reach the end of the range. Otherwise isDedup would take the unanswered
        // rest for a hole and drop Hole chunks there as unchanged.
        if (result.endOffset != range.end) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid end offset [%lu][%lu]",
                        result.endOffset, range.end);
        }
        // Appending in range order keeps the maps in the order of the chunks, which the forward
        // cursor of isDedup needs.
        chunkMaps.splice(chunkMaps.end(), result.chunkMaps);
    }
    return std::make_unique<AgentSourceReferenceBlock>(std::move(chunkMaps), _pFingerprintLru, _poolPath);
}

} // namespace DedupAgent
