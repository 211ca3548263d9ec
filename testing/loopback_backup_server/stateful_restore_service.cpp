// The restore half of the stateful stand-in: restore streams named by their token, and the files
// that backup streams wrote, opened, located and read back as the server answers reads: restore
// metas for the data segments of the range and their chunks as stored.
#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/stateful_backup_service.h"
#include "restore_stream.pb.h"
#include "segments_by_range.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_map.h"
#include "zelmdedup-engine/util/chunk_map_record.h"

namespace palisor::testing {

namespace {

namespace Restore = DedupEngine::Grpc::Restore::Stream;
using DedupEngine::SegmentInfo;

// The unit of all chunk arithmetic here: plain data is cut, padded and described in pieces of this
// many bytes.
constexpr uint64_t ChunkSize = 4096;

std::string restoreMethod(const std::string& rpc)
{
    return "/DedupEngine.Grpc.RestoreService.V1.RestoreStream/" + rpc;
}

// An end of file that was recorded wins over the segments. Without one the size is the furthest
// segment end, and 0 for a file with no segments. The caller holds the file's lock, as OpenFile
// does.
uint64_t sizeOf(const StatefulBackupService::StoredFile& file)
{
    if (file.eofSize) {
        return static_cast<uint64_t>(*file.eofSize);
    }
    uint64_t end = 0;
    for (const SegmentInfo& segment : file.segments) {
        end = std::max(end, segment.getEndOffset());
    }
    return end;
}

} // namespace

// Gives the store plain bytes for consecutive chunks starting at `address`. Each chunk is keyed by
// the address ID and its own chunk index, the same key `_readAnswer` builds when it looks a chunk
// up.
void StatefulBackupService::storeChunkData(const DedupEngine::ChunkAddress& address, const std::string& bytes)
{
    std::lock_guard lock(_mutex);
    // For 10000 bytes this makes three chunks of 4096, 4096 and 1808 bytes. The short tail is kept
    // short here and padded when it is read. Empty input stores nothing.
    for (uint64_t chunk = 0; chunk * ChunkSize < bytes.size(); ++chunk) {
        const auto index = static_cast<uint16_t>(address.getChunkIdx() + chunk);
        // Storing a chunk again replaces its earlier bytes.
        _chunkData.insert_or_assign(std::make_pair(address.getAddrID(), index),
                                    bytes.substr(chunk * ChunkSize, ChunkSize));
    }
}

// While the pool is not empty, reads take chunk data from its bucket files and ignore what
// `storeChunkData` was given. An empty pool switches back to the plain bytes.
void StatefulBackupService::serveBucketsFrom(const std::string& pool)
{
    std::lock_guard lock(_mutex);
    _bucketPool = pool;
    // The cache is keyed by address ID alone, so buckets opened from the former pool would
    // otherwise be found under the new one.
    _buckets.clear();
}

// Returns the opened bucket for an address, from the cache if it is there. The lock is taken
// twice, for the lookup and for the insertion, so it must not be held by the caller.
std::shared_ptr<const DedupEngine::BucketFileRead>
StatefulBackupService::_bucket(const DedupEngine::ChunkAddress& address)
{
    std::string pool;
    {
        std::lock_guard lock(_mutex);
        const auto found = _buckets.find(address.getAddrID());
        if (found != _buckets.end()) {
            return found->second;
        }
        pool = _bucketPool;
    }
    // Opened outside the lock: opening reads the bucket's header and index.
    auto opened = std::make_shared<const DedupEngine::BucketFileRead>(orvik::Path(pool), address.getStreamID(),
                                                                      address.getBucketID());
    std::lock_guard lock(_mutex);
    // The pool may have been switched while the bucket was being opened. The caller still gets the
    // bucket it asked for, but it is kept out of a cache that now belongs to another pool.
    if (pool != _bucketPool) {
        return opened;
    }
    // If another thread opened the same bucket meanwhile, its entry stays and is returned, so
    // later callers share one object.
    return _buckets.try_emplace(address.getAddrID(), std::move(opened)).first->second;
}

// The index is built once and then reused, so a change to the file's segments has to be followed
// by this call. A reader that already took the old index keeps it alive through its shared
// pointer.
void StatefulBackupService::_dropReadIndex(FileEntry& entry)
{
    orvik::threads::MutexLock guard(entry.readIndexMutex);
    entry.readIndex.reset();
}

// The caller holds the file's lock, because building the index reads the stored segments. The
// segments are returned as copies, so the result can be used after that lock is released.
std::vector<SegmentInfo> StatefulBackupService::_segmentsOverlapping(const FileEntry& entry, uint64_t from, uint64_t to)
{
    std::shared_ptr<const SegmentsByRange> index;
    {
        // Readers share the file's lock, so several can arrive here at once. This second mutex
        // lets one of them build the index while the others wait for it.
        orvik::threads::MutexLock guard(entry.readIndexMutex);
        if (!entry.readIndex) {
            entry.readIndex = std::make_shared<const SegmentsByRange>(entry.stored.segments);
        }
        index = entry.readIndex;
    }
    std::vector<SegmentInfo> found;
    for (const SegmentInfo* segment : index->overlapping(from, to)) {
        found.push_back(*segment);
    }
    return found;
}

// Builds a whole ReadFile response in three steps: cut the segments into runs of chunks, collect
// plain chunk data under the lock, then write one meta per run and join everything. The data
// follows the metas in the order of the runs. Returns nothing if a plain chunk is missing. It
// takes `_mutex` itself, directly and through `_bucket`, so the caller must not hold it.
std::optional<StatefulBackupService::ReadAnswer>
StatefulBackupService::_readAnswer(const std::vector<SegmentInfo>& segments, uint64_t begin, uint64_t end)
{
    // Runs of at most this many chunks per meta: a map counts its chunks in 16 bits.
    constexpr uint64_t RunChunks = 1024;
    struct Run {
        uint64_t offset;
        DedupEngine::ChunkAddress address;
        uint16_t count;
    };
    std::vector<Run> runs;
    for (const SegmentInfo& segment : segments) {
        const uint64_t from = std::max(segment.getOffset(), begin);
        const uint64_t to = std::min(segment.getEndOffset(), end);
        // Segments without an address have no stored chunks and leave no trace in the answer.
        if (!segment.hasAddress() || from >= to) {
            continue;
        }
        // Chunks that the range only touches are answered whole, so the start rounds down and the
        // end rounds up. For a segment from 8192 to 24576 and a read of 10000 to 20000, the first
        // chunk is 1808 / 4096 = 0 and `lastChunk` is (11808 + 4095) / 4096 = 3, giving one run at
        // offset 8192 with 3 chunks.
        const uint64_t lastChunk = (to - segment.getOffset() + ChunkSize - 1) / ChunkSize;
        for (uint64_t chunk = (from - segment.getOffset()) / ChunkSize; chunk < lastChunk; chunk += RunChunks) {
            // `chunk` counts from the start of the segment, so every run advances a fresh copy of
            // the segment's address.
            DedupEngine::ChunkAddress address = segment.getAddress();
            address.advance(chunk, true);
            // The last run takes what is left: 2500 chunks become runs of 1024, 1024 and 452.
            runs.push_back({segment.getOffset() + chunk * ChunkSize, address,
                            static_cast<uint16_t>(std::min(RunChunks, lastChunk - chunk))});
        }
    }
    // The chunk data in pieces, each copied once into the answer at the end.
    std::string chunks;
    std::vector<std::pair<std::unique_ptr<char[]>, uint64_t>> bucketPieces;
    bool fromBuckets = false;
    uint64_t vaultKeyId = 0;
    {
        // Chunks given as plain bytes are copied out at once; buckets are read outside the lock.
        std::lock_guard lock(_mutex);
        // The source and the key ID are read once, under one lock, so a single answer never mixes
        // plain chunks with bucket data.
        fromBuckets = !_bucketPool.empty();
        vaultKeyId = _settings.dataKeyId;
        for (const Run& run : runs) {
            for (uint16_t i = 0; i < run.count && !fromBuckets; ++i) {
                const auto stored =
                    _chunkData.find({run.address.getAddrID(), static_cast<uint16_t>(run.address.getChunkIdx() + i)});
                if (stored == _chunkData.end()) {
                    return std::nullopt;
                }
                const size_t at = chunks.size();
                chunks += stored->second;
                // The meta of a plain chunk declares 4096 bytes, so a shorter stored tail is
                // filled with zeros. Otherwise the data of the chunks after it would start too
                // early.
                chunks.resize(at + ChunkSize, '\0');
            }
        }
    }
    std::string metas;
    uint64_t dataBytes = chunks.size();
    for (const Run& run : runs) {
        // These defaults describe plain chunks, uncompressed and full size. A bucket read replaces
        // them with what the bucket holds.
        std::vector<DedupEngine::CompressInfo> infos(
            run.count, {DedupEngine::CompressType::None, static_cast<uint16_t>(ChunkSize)});
        uint64_t dataKeyId = 0;
        if (fromBuckets) {
            const std::shared_ptr<const DedupEngine::BucketFileRead> bucket = _bucket(run.address);
            auto [bytes, read] = bucket->read(run.address.getChunkIdx(), run.count, false);
            uint64_t size = 0;
            // The buffer comes without a length, so it is summed from the chunks' stored sizes,
            // before `read` is moved away below.
            for (const DedupEngine::CompressInfo& info : read) {
                size += info.size;
            }
            bucketPieces.emplace_back(std::move(bytes), size);
            dataBytes += size;
            infos = std::move(read);
            // The agent's buckets carry the vault bit: their chunks are under the data key this
            // server handed out when the stream connected.
            dataKeyId = bucket->hasEncrypt() ? bucket->getKeyId() : bucket->hasEncryptVault() ? vaultKeyId : 0;
        }
        const DedupEngine::ChunkMapRead map(run.offset, run.address, run.count, 0, false);
        // The wrapper writes into this buffer, so it is given its full length first and appended
        // to `metas` only once the key ID and the compress infos are set.
        std::string block(DedupEngine::RestoreMetaWrapper::getLength(map), '\0');
        DedupEngine::RestoreMetaWrapper meta(map, block.data(), block.size(), true);
        meta.setDataKeyID(dataKeyId);
        for (uint16_t i = 0; i < run.count; ++i) {
            meta.setCompressInfo(i, infos.at(i));
        }
        metas += block;
    }
    // The answer is a ReadFile response written out here (its one field, `blocks`, length-delimited), so that the
    // megabyte of chunk data is copied once instead of again by the message and its serialisation.
    const auto metaLength = static_cast<uint32_t>(metas.size());
    ReadAnswer answer;
    // The 4 bytes are the length of the metas, written ahead of them below.
    answer.blocksBytes = 4 + metas.size() + dataBytes;
    // Room for the field's header as well: a 64-bit varint takes at most 10 bytes, which leaves
    // one for the tag.
    answer.message.reserve(answer.blocksBytes + 11);
    {
        // The streams live in their own scope because they may grow the string beyond what was
        // written. Their destructors give the unused part back, and only then can more be
        // appended.
        google::protobuf::io::StringOutputStream out(&answer.message);
        google::protobuf::io::CodedOutputStream coded(&out);
        coded.WriteTag(google::protobuf::internal::WireFormatLite::MakeTag(
            Restore::ReadFile::Response::kBlocksFieldNumber,
            google::protobuf::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
        coded.WriteVarint64(answer.blocksBytes);
    }
    // Most significant byte first: a length of 300 is written as 00 00 01 2C.
    for (const int shift : {24, 16, 8, 0}) {
        answer.message += static_cast<char>(metaLength >> shift);
    }
    answer.message += metas;
    answer.message += chunks;
    // Either `chunks` or `bucketPieces` is empty, since all runs came from one source, so the data
    // stays in the order of the metas.
    for (const auto& [bytes, size] : bucketPieces) {
        answer.message.append(bytes.get(), size);
    }
    return answer;
}

size_t StatefulBackupService::openRestoreStreams() const
{
    std::lock_guard lock(_mutex);
    return _restoreTokens.size();
}

// The handlers capture `this`, so the service has to stay alive while the server can call them.
// The small helpers below are captured by copy, as they end with this method. They read shared
// maps without locking, so a handler takes `_mutex` before using them.
void StatefulBackupService::_installRestore(LoopbackBackupServer& server)
{
    // Every call but CreateStream names its stream only by the token in its metadata.
    const auto streamOf = [this](const CapturedCall& call) -> std::optional<std::string> {
        const auto token = call.metadataValue("token");
        return token && _restoreTokens.count(*token) != 0 ? token : std::nullopt;
    };
    const auto noStream = [] { return Outcome::status(grpc::StatusCode::NOT_FOUND, "no such restore stream"); };
    // The open file that `fd` names in the caller's stream.
    const auto openFile = [this, streamOf](const CapturedCall& call, uint32_t fd) -> OpenRestoreFile* {
        const auto token = streamOf(call);
        const auto found = _openRestoreFiles.find(fd);
        return token && found != _openRestoreFiles.end() && found->second.token == *token ? &found->second : nullptr;
    };
    const auto noFile = [] { return Outcome::status(grpc::StatusCode::NOT_FOUND, "no such restore file"); };

    server.respond(restoreMethod("CreateStream"), [this](const CapturedCall& call) {
        Restore::CreateStream::Request request;
        if (!call.parseRequest(request)) {
            return Outcome::status(grpc::StatusCode::INVALID_ARGUMENT, "CreateStream");
        }
        std::lock_guard lock(_mutex);
        Restore::CreateStream::Response response;
        response.set_token("restore-stream-" + std::to_string(_nextRestoreToken++));
        _restoreTokens.insert(response.token());
        return Outcome::reply(response);
    });

    server.respond(restoreMethod("KeepAlive"), [this, streamOf, noStream](const CapturedCall& call) {
        std::lock_guard lock(_mutex);
        return streamOf(call) ? Outcome::reply(Restore::KeepAlive::Response()) : noStream();
    });

    server.respond(restoreMethod("CloseStream"), [this, streamOf, noStream](const CapturedCall& call) {
        std::lock_guard lock(_mutex);
        const auto token = streamOf(call);
        if (!token) {
            return noStream();
        }
        _restoreTokens.erase(*token);
        // Files left open go with their stream, while those of other streams stay open.
        std::erase_if(_openRestoreFiles, [&](const auto& entry) { return entry.second.token == *token; });
        return Outcome::reply(Restore::CloseStream::Response());
    });

    server.respond(restoreMethod("OpenFile"), [this, streamOf, noStream, noFile](const CapturedCall& call) {
        Restore::OpenFile::Request request;
        if (!call.parseRequest(request)) {
            return Outcome::status(grpc::StatusCode::INVALID_ARGUMENT, "OpenFile");
        }
        std::lock_guard lock(_mutex);
        const auto token = streamOf(call);
        if (!token) {
            return noStream();
        }
        const auto stored = _files.find(request.path());
        if (stored == _files.end()) {
            return noFile();
        }
        // One counter serves all streams, so a descriptor is unique across them.
        const uint32_t fd = _nextRestoreFd++;
        _openRestoreFiles.emplace(fd, OpenRestoreFile{*token, request.path(), 0});
        Restore::OpenFile::Response response;
        response.set_fd(fd);
        // The file's lock is taken while `_mutex` is held. Code that already holds a file's lock
        // must therefore not wait for `_mutex`, or the two could block each other.
        std::shared_lock fileLock(stored->second.mutex);
        response.set_file_size(sizeOf(stored->second.stored));
        return Outcome::reply(response);
    });

    server.respond(restoreMethod("LocateBlock"), [this, openFile, noFile](const CapturedCall& call) {
        Restore::LocateBlock::Request request;
        if (!call.parseRequest(request)) {
            return Outcome::status(grpc::StatusCode::INVALID_ARGUMENT, "LocateBlock");
        }
        std::lock_guard lock(_mutex);
        const OpenRestoreFile* open = openFile(call, request.fd());
        if (open == nullptr) {
            return noFile();
        }
        Restore::LocateBlock::Response response;
        const FileEntry& entry = _files.at(open->path);
        std::shared_lock fileLock(entry.mutex);
        // A range the stream never wrote is a hole of the file, answered as a zero block as the server's
        // layout answers it, so the blocks of an answer follow each other without a gap.
        uint64_t previousEnd = 0;
        // Adds a block if it overlaps the requested range and the answer is not full. A block that
        // overlaps is reported whole, not clipped to the range. A maximum of 0 yields no blocks.
        const auto answer = [&](uint64_t offset, uint64_t end, bool isZero) {
            if (end <= request.offset() || offset >= request.end_offset() ||
                static_cast<uint32_t>(response.blocks_size()) == request.max_block_number()) {
                return;
            }
            auto* block = response.add_blocks();
            block->set_is_zero(isZero);
            block->set_offset(offset);
            block->set_chunk_count((end - offset) / DedupEngine::FIXED_CHUNK_LENGTH);
        };
        // Relies on the segments being in offset order. Segments from 0 to 8192 and from 16384 to
        // 20480 give a block at 0, a zero block at 8192 for the hole, and a block at 16384.
        for (const SegmentInfo& segment : entry.stored.segments) {
            if (segment.getOffset() > previousEnd) {
                answer(previousEnd, segment.getOffset(), true);
            }
            answer(segment.getOffset(), segment.getEndOffset(), !segment.hasAddress());
            // The maximum keeps a segment that ends before an earlier one from opening a hole that
            // is not there.
            previousEnd = std::max(previousEnd, segment.getEndOffset());
        }
        return Outcome::reply(response);
    });

    server.respond(restoreMethod("ReadFile"), [this, openFile, noFile](const CapturedCall& call) {
        Restore::ReadFile::Request request;
        // An empty range is accepted and answered with just the 4 length bytes, all zero.
        if (!call.parseRequest(request) || request.end_offset() < request.offset()) {
            return Outcome::status(grpc::StatusCode::INVALID_ARGUMENT, "ReadFile");
        }
        // The locks are taken one after the other, not nested: `_mutex` to find the file, the
        // file's lock to copy its segments, then neither while `_readAnswer` does the slow part.
        // Other calls can go on during a large read.
        const FileEntry* entry = nullptr;
        {
            std::lock_guard lock(_mutex);
            const OpenRestoreFile* open = openFile(call, request.fd());
            if (open == nullptr) {
                return noFile();
            }
            entry = &_files.at(open->path);
        }
        // Entries stay once made; the file's lock keeps its segments as they are while they are copied.
        std::vector<SegmentInfo> segments;
        {
            std::shared_lock fileLock(entry->mutex);
            segments = _segmentsOverlapping(*entry, request.offset(), request.end_offset());
        }
        std::optional<ReadAnswer> answer = _readAnswer(segments, request.offset(), request.end_offset());
        if (!answer) {
            return Outcome::status(grpc::StatusCode::DATA_LOSS, "chunk data missing");
        }
        std::lock_guard lock(_mutex);
        // The file may have been closed while the answer was being built, so it is looked up again
        // instead of keeping the earlier pointer. The answer is sent either way. The count covers
        // the whole `blocks` field, metas included.
        if (OpenRestoreFile* open = openFile(call, request.fd())) {
            open->readBytes += answer->blocksBytes;
        }
        return Outcome::serialized(std::move(answer->message));
    });

    server.respond(restoreMethod("GetDataSize"), [this, openFile, noFile](const CapturedCall& call) {
        Restore::GetDataSize::Request request;
        if (!call.parseRequest(request)) {
            return Outcome::status(grpc::StatusCode::INVALID_ARGUMENT, "GetDataSize");
        }
        std::lock_guard lock(_mutex);
        const OpenRestoreFile* open = openFile(call, request.fd());
        if (open == nullptr) {
            return noFile();
        }
        Restore::GetDataSize::Response response;
        const FileEntry& entry = _files.at(open->path);
        std::shared_lock fileLock(entry.mutex);
        for (const SegmentInfo& segment : entry.stored.segments) {
            // Each segment is clipped to the request. For a request of 4096 to 12288, an addressed
            // segment from 0 to 8192 adds 4096 data bytes, and one without an address from 8192 to
            // 16384 adds 4096 zero bytes.
            const uint64_t from = std::max(segment.getOffset(), request.offset());
            const uint64_t to = std::min(segment.getEndOffset(), request.end_offset());
            if (from < to) {
                const uint64_t bytes = to - from;
                segment.hasAddress() ? response.set_data_chunk_byte(response.data_chunk_byte() + bytes)
                                     : response.set_zero_chunk_byte(response.zero_chunk_byte() + bytes);
            }
        }
        return Outcome::reply(response);
    });

    server.respond(restoreMethod("GetProgress"), [this, openFile, noFile](const CapturedCall& call) {
        Restore::GetProgress::Request request;
        if (!call.parseRequest(request)) {
            return Outcome::status(grpc::StatusCode::INVALID_ARGUMENT, "GetProgress");
        }
        std::lock_guard lock(_mutex);
        Restore::GetProgress::Response response;
        // One unknown descriptor fails the whole call, and the progress gathered so far is not
        // sent.
        for (const uint32_t fd : request.fds()) {
            const OpenRestoreFile* open = openFile(call, fd);
            if (open == nullptr) {
                return noFile();
            }
            auto* progress = response.add_progress();
            progress->set_fd(fd);
            progress->set_read_size(open->readBytes);
        }
        return Outcome::reply(response);
    });

    server.respond(restoreMethod("CloseFile"), [this, openFile, noFile](const CapturedCall& call) {
        Restore::CloseFile::Request request;
        if (!call.parseRequest(request)) {
            return Outcome::status(grpc::StatusCode::INVALID_ARGUMENT, "CloseFile");
        }
        std::lock_guard lock(_mutex);
        // The erase below goes by descriptor alone, so this check is what keeps a stream from
        // closing another stream's file.
        if (openFile(call, request.fd()) == nullptr) {
            return noFile();
        }
        _openRestoreFiles.erase(request.fd());
        return Outcome::reply(Restore::CloseFile::Response());
    });
}

} // namespace palisor::testing
