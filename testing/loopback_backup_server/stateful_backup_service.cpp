/*
 * Answers the agent's backup calls from memory, with one responder per call. OpenFile makes an
 * entry for a path and numbers it, DedupQuery notes the fingerprints of its chunks by offset, and
 * WriteFile stores the segments, pairs them with those fingerprints to learn where chunks lie, and
 * raises the commit id. When a file's end becomes known, the ranges it did not write are filled
 * from its reference file. The service lock guards the file maps and the stream's state, and each
 * entry has its own lock for its contents. Where both are held, the service lock is taken first.
 */
#include "palisor/testing/stateful_backup_service.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <json/value.h>

#include "orvik/encoding.h"
#include "orvik/scoped_resource/scoped_memory_file.h"
#include "palisor/testing/loopback_backup_server.h"
#include "segments_by_range.h"
#include "stored_chunk_table.h"
#include "stream.pb.h"
#include "task.pb.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/util/serialization.h"

namespace palisor::testing {

namespace {

namespace Stream = DedupEngine::Grpc::Backup::Stream;
namespace Task = DedupEngine::Grpc::Backup::Task;
using DedupEngine::ChunkType;
using DedupEngine::SegmentInfo;

// Bytes of one chunk. Offsets are turned into chunk counts and address steps by dividing by it, so
// ranges are expected to start on its multiples.
constexpr uint64_t ChunkSize = 4096;
// An extent set has one digit per 32 chunks, and its 256 digits cover chunk indexes 0 to 8191 of a
// bucket.
constexpr size_t ExtentChunks = 32;
constexpr size_t BucketExtents = 256;
// A job of the session holds at most this many chunks.
constexpr uint64_t MaxReferenceChunks = 1024;

std::string taskMethod(const std::string& rpc)
{
    return "/DedupEngine.Grpc.BackupService.V1.BackupTask/" + rpc;
}

Outcome badRequest(const std::string& what)
{
    return Outcome::status(grpc::StatusCode::INVALID_ARGUMENT, what);
}

// The stored segments as the server's chunk maps, every presence field written.
template <typename Response> void addCompositions(const std::list<SegmentInfo>& segments, Response& response)
{
    // The furthest end is kept instead of the last segment's, because a list still being written
    // need not be in offset order. An empty list reports 0.
    uint64_t end = 0;
    for (const SegmentInfo& segment : segments) {
        Stream::ChunkMap* map = response.add_compositions();
        // Whatever has no address is flagged as zero here, regardless of its segment type.
        const bool zero = !segment.hasAddress();
        map->set_is_zero(zero);
        map->set_offset(segment.getOffset());
        map->set_counts(static_cast<uint32_t>(segment.getNum()));
        map->set_is_inherited(false);
        if (!zero) {
            map->set_repeat(0);
            map->mutable_addr()->set_id(segment.getAddress().getAddrID());
            map->mutable_addr()->set_index(segment.getAddress().getChunkIdx());
        }
        end = std::max(end, segment.getEndOffset());
    }
    response.set_end_offset(end);
}

using SegmentIndex = std::map<uint64_t, const SegmentInfo*>;

// A re-created suspended stream learns the buckets written since the last checkpoint, [start,
// commitId), as addresses of the stream, and the file it was writing.
void answerResume(Stream::ResumeStreamInfo& info, uint8_t streamId, uint64_t start, uint64_t commitId,
                  std::optional<uint64_t> suspendFid)
{
    // The range is half open, but the message names its last bucket: start 5 and commit 8 give the
    // addresses of buckets 5 and 7. With nothing written since the checkpoint both fields stay
    // unset, and the test also keeps `commitId - 1` from wrapping at 0.
    if (commitId > start) {
        info.set_start_commit_addr_id(DedupEngine::ChunkAddress::makeAddrID(streamId, start));
        info.set_end_commit_addr_id(DedupEngine::ChunkAddress::makeAddrID(streamId, commitId - 1));
    }
    if (suspendFid) {
        info.set_suspend_fid(*suspendFid);
    }
}

// Finds the segment with the nearest start at or before the offset, then checks that it reaches
// that far. With segments [0, 8192) and [16384, 20480), offset 4096 gives the first, while 8192
// gives nothing, since ends are exclusive. The index holds pointers into the file's segment list,
// so the caller must keep that list unchanged meanwhile.
const SegmentInfo* segmentAt(const SegmentIndex& byOffset, uint64_t offset)
{
    const auto after = byOffset.upper_bound(offset);
    // No segment starts at or before the offset, and stepping back from the first element would be
    // undefined.
    if (after == byOffset.begin()) {
        return nullptr;
    }
    const SegmentInfo* segment = std::prev(after)->second;
    return offset < segment->getEndOffset() ? segment : nullptr;
}

// The kind of the stored file's chunk at `offset`, and its fingerprint when it holds data the
// server has seen; nothing when the file has no chunk there.
void addReferenceChunk(const StatefulBackupService::StoredFile& file, const SegmentIndex& byOffset, uint64_t offset,
                       Stream::ReferenceBlock::Response& response)
{
    using Block = Stream::ReferenceBlock::Block;
    const SegmentInfo* segment = segmentAt(byOffset, offset);
    if (segment == nullptr) {
        return;
    }
    Block::TypeCase kind = Block::kData;
    if (segment->getType() == DedupEngine::ChunkType::Zero || segment->getType() == DedupEngine::ChunkType::ShortZero) {
        kind = Block::kZero;
    } else if (segment->getType() == DedupEngine::ChunkType::Hole) {
        kind = Block::kHole;
    }
    const ChunkFingerprints::Fingerprint* fingerprint = file.fingerprints.find(offset);
    // A data chunk without a known fingerprint is left out instead of being sent empty, so a data
    // block has one fingerprint for each chunk it counts. The gap also ends the run: if the middle
    // one of three data chunks is unknown, two blocks of one chunk come out.
    if (kind == Block::kData && fingerprint == nullptr) {
        return;
    }
    const int last = response.blocks_size() - 1;
    Block* block = last >= 0 ? response.mutable_blocks(last) : nullptr;
    // A chunk extends the last block only when it is of the same kind and follows without a gap. A
    // block at 0 with 2 chunks ends at 8192: a chunk of its kind at 8192 makes it 3, one of
    // another kind opens a new block.
    if (block == nullptr || block->type_case() != kind || block->offset() + block->chunk_num() * ChunkSize != offset) {
        block = response.add_blocks();
        block->set_offset(offset);
        // Touching the member selects the oneof case, even where the message stays empty. Without
        // it, the kind comparison for the next chunk would see no case set and would start a new
        // block each time.
        switch (kind) {
        case Block::kData:
            block->mutable_data();
            break;
        case Block::kZero:
            block->mutable_zero();
            break;
        default:
            block->mutable_hole();
            break;
        }
    }
    block->set_chunk_num(block->chunk_num() + 1);
    if (kind == Block::kData) {
        block->mutable_data()->mutable_fingerprints()->append(reinterpret_cast<const char*>(fingerprint->data()),
                                                              fingerprint->size());
    }
}

// The part [from, to) of a stored segment, as a new file that did not write it holds it: chunks
// stored there become duplicates of that place.
SegmentInfo segmentPart(const SegmentInfo& segment, uint64_t from, uint64_t to)
{
    // Both bounds must lie within the segment, with `from` at or after its offset, as the
    // subtractions are unsigned. The caller clamps them beforehand.
    const uint64_t count = (to - from) / ChunkSize;
    if (!segment.hasAddress()) {
        return SegmentInfo(segment.getType(), from, count);
    }
    DedupEngine::ChunkAddress address = segment.getAddress();
    // The address moves on by as many chunks as the part starts into the segment. For a segment at
    // 8192 and a part [12288, 20480), that is (12288 - 8192) / 4096 = 1 chunk, and the part holds
    // 2.
    address.advance((from - segment.getOffset()) / ChunkSize, true);
    return SegmentInfo(ChunkType::Dup, from, address, count);
}

// Ranges of a new version that the agent left out because they equal the previous version's
// (last-version deduplication) take the previous version's segments.
void inheritUnwrittenRanges(StatefulBackupService::StoredFile& file, const std::list<SegmentInfo>& previous)
{
    // The end of the file must be set before this runs. A negative size counts as 0 and so does
    // not turn into a huge unsigned end that would inherit everything.
    const uint64_t end = static_cast<uint64_t>(std::max<int64_t>(*file.eofSize, 0));
    std::list<SegmentInfo> written = std::move(file.segments);
    // The list sort is stable, so segments with one offset keep the order they were written in,
    // and the first written still wins when _inherit rebuilds the index.
    written.sort([](const SegmentInfo& a, const SegmentInfo& b) { return a.getOffset() < b.getOffset(); });
    std::list<SegmentInfo> merged;
    uint64_t covered = 0;
    const SegmentsByRange previousByRange(previous);
    const auto inherit = [&](uint64_t from, uint64_t to) {
        // There is no gap when writes touch or overlap, or when the new version ends at or before
        // the last written byte. Nothing is inherited then.
        if (from >= to) {
            return;
        }
        for (const SegmentInfo* old : previousByRange.overlapping(from, to)) {
            // An old segment may stick out of the gap on either side, so it is cut to the gap
            // before it is taken over.
            const uint64_t start = std::max(from, old->getOffset());
            const uint64_t stop = std::min(to, old->getEndOffset());
            if (start < stop) {
                merged.push_back(segmentPart(*old, start, stop));
            }
        }
    };
    // Walks the written segments in offset order and fills the gap before each one. If only [8192,
    // 16384) of a 40960 byte file was written, the previous version supplies [0, 8192) here, and
    // the call after the loop supplies [16384, 40960).
    for (SegmentInfo& segment : written) {
        inherit(covered, segment.getOffset());
        // The maximum keeps the mark from moving back when a short segment lies inside a longer
        // one. Otherwise a range already written would be inherited again.
        covered = std::max(covered, segment.getEndOffset());
        merged.push_back(std::move(segment));
    }
    inherit(covered, end);
    file.segments = std::move(merged);
}

} // namespace

std::string StatefulBackupService::streamMethod(const std::string& rpc)
{
    return "/DedupEngine.Grpc.BackupService.V1.BackupStream/" + rpc;
}

StatefulBackupService::StatefulBackupService(LoopbackBackupServer& server, Settings settings)
    : _settings(settings), _nextStreamId(settings.firstStreamId), _storedChunks(std::make_unique<StoredChunkTable>())
{
    // The responders capture `this`, so the service must stay alive as long as the server may
    // still call them.
    _install(server);
    _installRestore(server);
    _installAgentCachingFiles(server);
}

StatefulBackupService::~StatefulBackupService()
{
    // A checkpoint still held must leave the service before it goes.
    std::unique_lock lock(_mutex);
    for (auto& [call, hold] : _holds) {
        hold.held = false;
    }
    _holdGate.notify_all();
    // Clearing `held` is not enough: a woken call still needs the mutex to get out of the gate.
    // The wait gives up the lock so that such calls can proceed, and ends when the last of them
    // has left the count.
    _holdGate.wait(lock, [this] { return _callsAtGate == 0; });
}

void StatefulBackupService::addStoredChunk(const std::array<uint8_t, 32>& fingerprint,
                                           const DedupEngine::ChunkAddress& address)
{
    // Goes into the same table that DedupQuery searches, with no file or segment behind it.
    _storedChunks->replace(fingerprint, address);
}

// The pointer is used after the lock is released. That works because map nodes do not move, and an
// entry taken out of _files is kept in _forgottenEntries at its old address.
StatefulBackupService::FileEntry* StatefulBackupService::_fileById(uint64_t fid)
{
    std::lock_guard lock(_mutex);
    const auto found = _filesById.find(fid);
    return found == _filesById.end() ? nullptr : found->second;
}

StatefulBackupService::FileEntry* StatefulBackupService::_fileByPath(const std::string& path)
{
    std::lock_guard lock(_mutex);
    const auto found = _files.find(path);
    return found == _files.end() ? nullptr : &found->second;
}

// Copies the path and lets go of the file's lock before _fileByPath takes the service lock.
// OpenFile takes the two in the opposite order, so holding the file's lock here could end in a
// deadlock. For the same reason callers must not hold the entry's lock.
StatefulBackupService::FileEntry* StatefulBackupService::_referenceOf(const FileEntry& entry)
{
    std::string path;
    {
        std::shared_lock lock(entry.mutex);
        path = entry.stored.referencePath;
    }
    return path.empty() ? nullptr : _fileByPath(path);
}

std::optional<std::list<SegmentInfo>> StatefulBackupService::_referenceSegments(const FileEntry& entry)
{
    const FileEntry* reference = _referenceOf(entry);
    // A file that names itself as reference has no previous version to inherit from. No value
    // means no reference, which differs from an empty list, the answer for a reference without
    // segments.
    if (reference == nullptr || reference == &entry) {
        return std::nullopt;
    }
    std::shared_lock lock(reference->mutex);
    // Returned as a copy, so that the caller can lock its own file afterwards without holding the
    // reference's lock too.
    return reference->stored.segments;
}

void StatefulBackupService::_addSegments(FileEntry& entry, std::list<SegmentInfo>&& segments)
{
    // Of segments that start at one offset, the first written answers, as a scan in order would. The
    // list's nodes move as they are, so the index keeps pointing at them.
    for (const SegmentInfo& segment : segments) {
        entry.segmentsByOffset.try_emplace(segment.getOffset(), &segment);
    }
    // This comes after the index is filled, because splicing leaves `segments` empty. The caller
    // must hold the entry's lock exclusively.
    entry.stored.segments.splice(entry.stored.segments.end(), segments);
    _dropReadIndex(entry);
}

// Runs once the end of the file is known, under the entry's exclusive lock. `reference` is the
// copy from _referenceSegments, so the other file's lock is not needed here.
void StatefulBackupService::_inherit(FileEntry& entry, const std::list<SegmentInfo>& reference)
{
    inheritUnwrittenRanges(entry.stored, reference);
    // Inherited parts occupy extents too. Marking the written ones a second time changes nothing,
    // since digits are only ever set to one here.
    _markUsedExtents(entry.stored.segments);
    // Merging replaced the whole list, so the old index points at segments that no longer exist.
    // It has to be emptied and refilled before the entry's lock is released.
    entry.segmentsByOffset.clear();
    for (const SegmentInfo& segment : entry.stored.segments) {
        entry.segmentsByOffset.try_emplace(segment.getOffset(), &segment);
    }
    _dropReadIndex(entry);
}

void StatefulBackupService::_markUsedExtents(const std::list<SegmentInfo>& segments)
{
    std::lock_guard lock(_extentsMutex);
    for (const SegmentInfo& segment : segments) {
        if (!segment.hasAddress()) {
            continue;
        }
        // The first segment seen in a bucket creates its set with 256 zeros. Later ones add to the
        // same set.
        std::string& bits = _extentSets.try_emplace(segment.getAddress().getAddrID(), BucketExtents, '0').first->second;
        // A segment marks each extent it touches, even partly. Four chunks from index 30 occupy 30
        // to 33, so `first` is 30 / 32 = 0 and `last` is 33 / 32 = 1.
        const size_t first = segment.getAddress().getChunkIdx() / ExtentChunks;
        const size_t last = (segment.getAddress().getChunkIdx() + segment.getNum() - 1) / ExtentChunks;
        for (size_t extent = first; extent <= last && extent < BucketExtents; ++extent) {
            // The string reads like a binary number with the lowest extent on the right: extent 0
            // is digit 255 and extent 1 is digit 254. The loop's second bound keeps this index
            // within the string.
            bits[BucketExtents - 1 - extent] = '1';
        }
    }
}

void StatefulBackupService::_learnStoredChunks(const StoredFile& file, const std::list<SegmentInfo>& segments)
{
    // Points into the file's fingerprints, so the caller must hold the file's lock until the table
    // has taken them over.
    std::vector<std::pair<const ChunkFingerprints::Fingerprint*, DedupEngine::ChunkAddress>> learnt;
    for (const SegmentInfo& segment : segments) {
        const DedupEngine::ChunkType type = segment.getType();
        // Segments of the remaining types teach nothing. A Dup, for one, refers to a place where
        // the chunk already lies.
        if (type != DedupEngine::ChunkType::New && type != DedupEngine::ChunkType::ShortDup &&
            type != DedupEngine::ChunkType::ShortZero) {
            continue;
        }
        DedupEngine::ChunkAddress address = segment.getAddress();
        // Offset and address advance together, one chunk at a time: a segment at 8192 with 3
        // chunks looks up 8192, 12288 and 16384. The address is advanced in the loop header, so it
        // stays in step when a chunk has no known fingerprint and is skipped.
        for (uint64_t i = 0; i < segment.getNum(); ++i, address.advance(1, true)) {
            if (const ChunkFingerprints::Fingerprint* known =
                    file.fingerprints.find(segment.getOffset() + i * ChunkSize)) {
                learnt.emplace_back(known, address);
            }
        }
    }
    // The pairs are collected first, so the table is entered once for the whole list and not once
    // per chunk.
    _storedChunks->addEach(
        learnt.size(), [&](size_t i) -> const ChunkFingerprints::Fingerprint& { return *learnt[i].first; },
        [&](size_t i) -> const DedupEngine::ChunkAddress& { return learnt[i].second; });
}

std::vector<std::string> StatefulBackupService::filePaths() const
{
    // Ids count up as files are opened first: in id order, the order they were written in.
    std::map<uint64_t, std::string> byId;
    {
        std::lock_guard lock(_mutex);
        for (const auto& [fid, entry] : _filesById) {
            // The path can be read without the file's lock, because OpenFile sets it once, under
            // the service lock held here.
            byId.emplace(fid, entry->stored.path);
        }
    }
    std::vector<std::string> paths;
    paths.reserve(byId.size());
    for (auto& [fid, path] : byId) {
        paths.push_back(std::move(path));
    }
    return paths;
}

size_t StatefulBackupService::storedChunkCount() const
{
    return _storedChunks->size();
}

// Returns a copy made under both locks, so that the caller sees one consistent state while writes
// go on. A file still being written is returned too, with its `eofSize` unset.
std::optional<StatefulBackupService::StoredFile> StatefulBackupService::file(const std::string& path) const
{
    std::lock_guard lock(_mutex);
    const auto found = _files.find(path);
    if (found == _files.end()) {
        return std::nullopt;
    }
    std::shared_lock fileLock(found->second.mutex);
    return found->second.stored;
}

uint64_t StatefulBackupService::lastCommitId() const
{
    return _commitId.load();
}

std::vector<int> StatefulBackupService::notifiedAgentActions() const
{
    std::lock_guard lock(_mutex);
    return _notifiedActions;
}

bool StatefulBackupService::streamClosed() const
{
    std::lock_guard lock(_mutex);
    return _streamClosed;
}

// Only notes the wish; the suspension takes several calls. The next KeepAlive reports it, the
// agent closes its stream as suspended, further KeepAlives are counted until one fails with
// NeedResume, ResumeTask hands out the job id and file given here, and CreateStream ends the
// suspension.
void StatefulBackupService::suspendStream(uint64_t jobId, std::optional<ResumedFile> file)
{
    std::lock_guard lock(_mutex);
    _suspendRequested = true;
    _resumeJobId = jobId;
    _resumedFile = std::move(file);
}

// Takes the last opened file for the one being written, and the furthest end of its segments as
// the place reached, 0 if it has none. The caller must hold the service lock, as the map is read
// without taking it here.
std::optional<StatefulBackupService::ResumedFile> StatefulBackupService::_lastWrittenFile() const
{
    const auto found = _files.find(_lastOpenedPath);
    if (found == _files.end()) {
        return std::nullopt;
    }
    std::shared_lock fileLock(found->second.mutex);
    const StoredFile& stored = found->second.stored;
    uint64_t end = 0;
    for (const SegmentInfo& segment : stored.segments) {
        end = std::max(end, segment.getEndOffset());
    }
    return ResumedFile{stored.path, end, stored.eofSize.has_value()};
}

void StatefulBackupService::forgetUnfinishedFiles(bool forget)
{
    std::lock_guard lock(_mutex);
    _forgetUnfinished = forget;
}

// Must run under the service lock and before _openedByStream is cleared, since it goes by those
// paths. A forgotten path that is opened again starts as a new entry with a new id.
void StatefulBackupService::_forgetUnclosedFiles()
{
    for (const std::string& path : _openedByStream) {
        const auto found = _files.find(path);
        if (found == _files.end()) {
            continue;
        }
        {
            std::shared_lock fileLock(found->second.mutex);
            if (found->second.stored.eofSize) {
                continue;
            }
        }
        // The id has to be read before the node is extracted, because extracting makes `found`
        // invalid.
        _filesById.erase(found->second.stored.fid);
        // The node is moved aside instead of destroyed: a call that got its pointer from _fileById
        // may still be working on it.
        _forgottenEntries.push_back(_files.extract(found));
    }
}

// Arms the gate for a single call of this kind. A test then waits until held() is true, does what
// it wants to happen meanwhile, and calls release().
void StatefulBackupService::holdNext(Held call)
{
    std::lock_guard lock(_mutex);
    _holds[call].next = true;
}

bool StatefulBackupService::held(Held call) const
{
    std::lock_guard lock(_mutex);
    const auto found = _holds.find(call);
    return found != _holds.end() && found->second.held;
}

void StatefulBackupService::release(Held call)
{
    std::lock_guard lock(_mutex);
    // Lets go of a call that is already waiting. It does not disarm `next`, so a release before
    // the call arrives leaves the hold in place.
    _holds[call].held = false;
    _holdGate.notify_all();
}

// Returns whether the call had to wait. WriteFile and Checkpoint give up with UNAVAILABLE in that
// case, while the gate before the checkpoint's answer ignores the result.
bool StatefulBackupService::_waitIfHeld(Held call, std::unique_lock<std::mutex>& lock)
{
    Hold& hold = _holds[call];
    if (!hold.next) {
        return false;
    }
    // Cleared before the wait, so that a second call of the same kind passes while this one is
    // held.
    hold.next = false;
    hold.held = true;
    ++_callsAtGate;
    // Waiting gives up the service lock, so other calls are answered meanwhile. What was read
    // under the lock before may therefore have changed afterwards.
    _holdGate.wait(lock, [&] { return !hold.held; });
    --_callsAtGate;
    // Wakes the destructor, which waits on the same condition for the count to reach zero.
    _holdGate.notify_all();
    return true;
}

bool StatefulBackupService::streamSuspended() const
{
    std::lock_guard lock(_mutex);
    return _suspended;
}

void StatefulBackupService::_install(LoopbackBackupServer& server)
{
    // Every responder parses its request, then works under the service lock, or, when it is about a
    // file, under that file's lock, so that streams writing different files do not wait on each
    // other. Fingerprints and extent sets are looked up in tables of their own.

    server.respond(taskMethod("ConnectServer"), [this](const CapturedCall& call) {
        Task::ConnectServer::Request request;
        if (!call.parseRequest(request)) {
            return badRequest("ConnectServer");
        }
        std::lock_guard lock(_mutex);
        Task::ConnectServer::Response response;
        response.set_session_id(_nextSessionId++);
        response.set_swift_thread_num(_settings.threadCount);
        response.set_server_repository_id(_settings.serverRepositoryId);
        // The key id is returned only to a request that brings a data key.
        if (request.has_enc_data_key()) {
            response.set_data_key_id(_settings.dataKeyId);
        }
        const auto targetType = call.metadataValue("x_target_type");
        const auto targetId = call.metadataValue("x_target_id");
        // What the call's metadata says goes before the settings. One of the two values is enough,
        // and the other is then sent empty. With neither metadata nor a setting, the target info
        // stays unset.
        if (targetType || targetId) {
            response.mutable_target_info()->set_target_type(targetType.value_or(""));
            response.mutable_target_info()->set_target_id(targetId.value_or(""));
        } else if (_settings.targetInfo) {
            response.mutable_target_info()->set_target_type(_settings.targetInfo->first);
            response.mutable_target_info()->set_target_id(_settings.targetInfo->second);
        }
        return Outcome::reply(response);
    });

    server.respond(streamMethod("CreateStream"), [this](const CapturedCall& call) {
        Stream::CreateStream::Request request;
        if (!call.parseRequest(request) || request.local_repo_uuid().empty()) {
            return badRequest("CreateStream");
        }
        std::lock_guard lock(_mutex);
        Stream::CreateStream::Response response;
        // A suspended stream comes back under its old id, so that the bucket addresses it is told
        // about match the ones it wrote. Otherwise the next id is handed out.
        if (_suspended) {
            _suspended = false;
            const auto resumed = _resumedFile ? _files.find(_resumedFile->path) : _files.end();
            answerResume(*response.mutable_resume_stream_info(), static_cast<uint8_t>(_lastStreamId),
                         std::max(_settings.firstBucketId, _checkpointedCommitId), _commitId.load(),
                         resumed != _files.end() ? std::optional(resumed->second.stored.fid) : std::nullopt);
        } else {
            _lastStreamId = _nextStreamId++;
        }
        response.set_stream_id(_lastStreamId);
        // Buckets below the last commit are taken.
        const uint64_t commitId = _commitId.load();
        // With a first bucket of 10, a commit of 0 offers bucket 10 and a commit of 14 offers
        // bucket 14. The sequence id below is the bare commit, without that lower bound.
        response.set_avail_bucket_id(std::max(_settings.firstBucketId, commitId));
        response.set_sequence_id(commitId);
        _streamClosed = false;
        return Outcome::reply(response);
    });

    server.respond(streamMethod("OpenFile"), [this](const CapturedCall& call) {
        Stream::OpenFile::Request request;
        if (!call.parseRequest(request) || request.path().empty()) {
            return badRequest("OpenFile");
        }
        std::lock_guard lock(_mutex);
        FileEntry& entry = _files[request.path()];
        StoredFile& stored = entry.stored;
        // An id of 0 marks an entry the lookup above has just created. A path that is opened again
        // keeps its id and what was stored for it.
        if (stored.fid == 0) {
            stored.fid = _nextFid++;
            stored.path = request.path();
            _filesById.emplace(stored.fid, &entry);
        }
        _lastOpenedPath = request.path();
        _openedByStream.insert(request.path());
        {
            // The service lock alone does not do here: _referenceOf reads this path under the
            // file's lock only, and it may change at each opening.
            std::lock_guard fileLock(entry.mutex);
            stored.referencePath = request.reference_path();
        }
        Stream::OpenFile::Response response;
        response.set_file_id(stored.fid);
        const auto reference = _files.find(request.reference_path());
        // A reference that was never opened here is no error. The answer just carries no reference
        // id.
        if (!request.reference_path().empty() && reference != _files.end()) {
            response.set_reference_file_id(reference->second.stored.fid);
        }
        return Outcome::reply(response);
    });

    server.respond(streamMethod("DedupQuery"), [this](const CapturedCall& call) {
        Stream::DedupQuery::Request request;
        if (!call.parseRequest(request)) {
            return badRequest("DedupQuery");
        }
        Stream::DedupQuery::Response response;
        const std::string& body = request.fingerprint();
        // The body begins with a checksum field, so one that is no longer than this field holds no
        // chunks. A request that explicitly declines deduplication gets the same empty result,
        // while a missing flag counts as consent.
        if ((request.has_is_dedup() && !request.is_dedup()) ||
            body.size() <= DedupEngine::DedupQueryUtility::SizeOfCrc32) {
            return Outcome::reply(response);
        }
        std::vector<DedupEngine::ChunkInfo> chunks = DedupEngine::DedupQueryUtility::DeserializeRequest(
            body.data() + DedupEngine::DedupQueryUtility::SizeOfCrc32,
            body.size() - DedupEngine::DedupQueryUtility::SizeOfCrc32);
        if (FileEntry* entry = _fileById(request.file_id())) {
            std::lock_guard fileLock(entry->mutex);
            for (const DedupEngine::ChunkInfo& chunk : chunks) {
                // Kept by offset for two later uses: WriteFile pairs them with the addresses of
                // the segments, and ReferenceBlock hands them out when a newer version names this
                // file as its reference.
                entry->stored.fingerprints.set(chunk.getOffset(), chunk.getFingerprint());
            }
        }
        // One slot per chunk, in request order. The lookup fills just those it finds, and an empty
        // slot means a new chunk.
        std::vector<std::optional<DedupEngine::ChunkAddress>> stored(chunks.size());
        _storedChunks->findEach(
            chunks.size(), [&](size_t i) -> const DedupEngine::Fingerprint& { return chunks[i].getFingerprint(); },
            [&](size_t i, const DedupEngine::ChunkAddress& address) { stored[i] = address; });
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (stored[i]) {
                chunks[i].setDupType(*stored[i]);
            } else {
                // The query itself adds nothing to the table; WriteFile does that once the chunk
                // has an address. Two equal chunks in one query are therefore both new if the
                // table did not know them before.
                chunks[i].setNewType();
            }
        }
        orvik::ScopedMemoryFd buffer = DedupEngine::DedupQueryUtility::CreateSerializedResponseBuffer(chunks.size());
        DedupEngine::DedupQueryUtility::SerializeResponse(chunks, buffer);
        response.set_result(std::string(buffer.cdata(), buffer.size()));
        return Outcome::reply(response);
    });

    server.respond(streamMethod("WriteFile"), [this](const CapturedCall& call) {
        Stream::WriteFile::Request request;
        if (!call.parseRequest(request)) {
            return badRequest("WriteFile");
        }
        {
            // The gate stands before the first change, so an abandoned update leaves neither
            // segments nor a commit. The lock must end with this block, since _fileById takes the
            // same mutex and would otherwise block forever.
            std::unique_lock lock(_mutex);
            if (_waitIfHeld(Held::WriteUpdate, lock)) {
                return Outcome::status(grpc::StatusCode::UNAVAILABLE, "write update abandoned");
            }
        }
        // A commit covers every bucket the committed segments use, as the server's does.
        uint64_t usedBuckets = 0;
        for (const Stream::WriteFile::File& file : request.files()) {
            FileEntry* entry = _fileById(file.file_id());
            if (entry == nullptr) {
                return badRequest("WriteFile of a file that is not open");
            }
            std::list<SegmentInfo> segments;
            // A record that only ends the file carries no composition.
            if (!file.comp_data().empty()) {
                const std::string records = orvik::fromBase64(file.comp_data(), orvik::Base64Mode::STANDARD);
                segments = SegmentInfo::deserializeList(records);
                for (const SegmentInfo& segment : segments) {
                    if (segment.hasAddress()) {
                        // A commit id is an exclusive bound, hence the added one: a segment in
                        // bucket 4 needs a commit of at least 5.
                        usedBuckets = std::max<uint64_t>(usedBuckets, segment.getAddress().getBucketID() + 1);
                    }
                }
            }
            // The worker ends a file with its last write update, not with CloseFile.
            const auto reference = file.has_eof_size() ? _referenceSegments(*entry) : std::nullopt;
            std::lock_guard fileLock(entry->mutex);
            // Learning and marking both read `segments`, so they have to come before _addSegments,
            // which empties it.
            _learnStoredChunks(entry->stored, segments);
            _markUsedExtents(segments);
            _addSegments(*entry, std::move(segments));
            if (file.has_eof_size()) {
                // Set before inheriting, which reads it to know how far the last gap reaches.
                entry->stored.eofSize = static_cast<int64_t>(file.eof_size());
                if (reference) {
                    _inherit(*entry, *reference);
                }
            }
        }
        // Each commit is above the one before and never below the first bucket a stream is given.
        uint64_t previous = _commitId.load();
        uint64_t commitId = 0;
        do {
            // With a first bucket of 1, a previous commit of 4 and segments up to bucket 8, this
            // is max(1, 5, 9) = 9. A further update within the same buckets gives 10.
            commitId = std::max({_settings.firstBucketId, previous + 1, usedBuckets});
        } while (!_commitId.compare_exchange_weak(previous, commitId));
        Stream::WriteFile::Response response;
        response.set_commit_id(commitId);
        return Outcome::reply(response);
    });

    // The previous version's block kinds and fingerprints over the asked ranges, where known.
    server.respond(streamMethod("ReferenceBlock"), [this](const CapturedCall& call) {
        Stream::ReferenceBlock::Request request;
        if (!call.parseRequest(request)) {
            return badRequest("ReferenceBlock");
        }
        const FileEntry* current = _fileById(request.file_id());
        if (current == nullptr) {
            return badRequest("ReferenceBlock of a file that is not open");
        }
        Stream::ReferenceBlock::Response response;
        // _referenceOf has released the current file's lock when it returns, so only the reference
        // is locked below. That also holds for a file that is its own reference, which would
        // otherwise be locked twice.
        const FileEntry* reference = _referenceOf(*current);
        if (reference == nullptr) {
            return Outcome::reply(response);
        }
        std::shared_lock referenceLock(reference->mutex);
        for (const Stream::ReferenceBlock::Block& asked : request.blocks()) {
            // The limit holds for each asked range by itself, and it is checked before the loop
            // that the number controls.
            if (asked.chunk_num() > MaxReferenceChunks) {
                return badRequest("ReferenceBlock of too many chunks");
            }
            for (uint64_t i = 0; i < asked.chunk_num(); ++i) {
                // Looks up one chunk at a time and adds to the last block of the answer. Ranges
                // that touch can thus merge: 2 chunks asked at 0 and 1 at 8192, all of one kind
                // and known, come back as one block of 3.
                addReferenceChunk(reference->stored, reference->segmentsByOffset, asked.offset() + i * ChunkSize,
                                  response);
            }
        }
        return Outcome::reply(response);
    });

    server.respond(streamMethod("ReadReferenceCompositions"), [this](const CapturedCall& call) {
        Stream::ReadReferenceCompositions::Request request;
        if (!call.parseRequest(request)) {
            return badRequest("ReadReferenceCompositions");
        }
        const FileEntry* entry = _fileById(request.file_id());
        if (entry == nullptr) {
            return Outcome::status(grpc::StatusCode::NOT_FOUND, "no such file");
        }
        std::shared_lock fileLock(entry->mutex);
        const StoredFile* stored = &entry->stored;
        std::list<SegmentInfo> inRange;
        uint32_t dataSize = 0;
        const uint64_t end = request.offset() + request.length();
        for (const SegmentInfo& segment : stored->segments) {
            // Segments that overlap the range are returned whole, not cut to it: asking for 4096
            // bytes at 4096 returns all of a segment [0, 16384). `max_chunks` limits the number of
            // segments, and the end offset in the answer covers just those returned.
            if (segment.getEndOffset() > request.offset() && segment.getOffset() < end &&
                inRange.size() < request.max_chunks()) {
                inRange.push_back(segment);
                // Only segments with an address count as data: 3 such chunks add 12288 bytes, and
                // a segment without an address adds nothing.
                dataSize += segment.hasAddress() ? static_cast<uint32_t>(segment.getNum() * ChunkSize) : 0;
            }
        }
        Stream::ReadReferenceCompositions::Response response;
        addCompositions(inRange, response);
        response.set_data_size(dataSize);
        return Outcome::reply(response);
    });

    server.respond(streamMethod("Clone"), [this](const CapturedCall& call) {
        Stream::Clone::Request request;
        if (!call.parseRequest(request)) {
            return badRequest("Clone");
        }
        // Looked up by path and not by id, so the file need not have been opened by the current
        // stream.
        const FileEntry* entry = _fileByPath(request.file_path());
        if (entry == nullptr) {
            return Outcome::status(grpc::StatusCode::NOT_FOUND, "no such file");
        }
        std::shared_lock fileLock(entry->mutex);
        Stream::Clone::Response response;
        addCompositions(entry->stored.segments, response);
        return Outcome::reply(response);
    });

    server.respond(streamMethod("UploadFingerprint"), [this](const CapturedCall& call) {
        Stream::UploadFingerprint::Request request;
        if (!call.parseRequest(request)) {
            return badRequest("UploadFingerprint");
        }
        FileEntry* entry = _fileById(request.file_id());
        if (entry == nullptr) {
            return badRequest("UploadFingerprint of a file that is not open");
        }
        std::lock_guard fileLock(entry->mutex);
        // Only the number of uploads is kept. The fingerprints this service works with come from
        // DedupQuery.
        ++entry->stored.fingerprintUploads;
        return Outcome::reply(Stream::UploadFingerprint::Response());
    });

    server.respond(streamMethod("CloseFile"), [this](const CapturedCall& call) {
        Stream::CloseFile::Request request;
        if (!call.parseRequest(request)) {
            return badRequest("CloseFile");
        }
        FileEntry* entry = _fileById(request.file_id());
        if (entry == nullptr) {
            return badRequest("CloseFile of a file that is not open");
        }
        // As in WriteFile, the reference is copied before this file is locked, and the size is set
        // before the gaps are filled.
        const auto reference = _referenceSegments(*entry);
        std::lock_guard fileLock(entry->mutex);
        entry->stored.eofSize = request.eof_size();
        if (reference) {
            _inherit(*entry, *reference);
        }
        return Outcome::reply(Stream::CloseFile::Response());
    });

    server.respond(streamMethod("Checkpoint"), [this](const CapturedCall& call) {
        Stream::Checkpoint::Request request;
        if (!call.parseRequest(request)) {
            return badRequest("Checkpoint");
        }
        std::unique_lock lock(_mutex);
        // An abandoned checkpoint gets no further than this, so the start of a later resume stays
        // at the checkpoint before it.
        if (_waitIfHeld(Held::Checkpoint, lock)) {
            return Outcome::status(grpc::StatusCode::UNAVAILABLE, "checkpoint abandoned");
        }
        Stream::Checkpoint::Response response;
        for (const uint32_t streamId : request.stream_id_list()) {
            auto* commit = response.add_commit_infos();
            commit->set_stream_id(streamId);
            // Never below the bucket the stream was given at its start, also when it stored none.
            commit->set_commit_id(std::max(_settings.firstBucketId, _commitId.load()));
        }
        // Remembered as the place from which CreateStream tells a resumed stream what it wrote.
        _checkpointedCommitId = std::max(_settings.firstBucketId, _commitId.load());
        // The second gate stands after the checkpoint has been recorded. A test can thus hold back
        // the answer of a checkpoint that already counts, and the answer is still sent once the
        // call is released.
        _waitIfHeld(Held::CheckpointAnswer, lock);
        return Outcome::reply(response);
    });

    server.respond(streamMethod("QueryBucketExtentSet"), [this](const CapturedCall& call) {
        Stream::QueryBucketExtentSet::Request request;
        if (!call.parseRequest(request)) {
            return badRequest("QueryBucketExtentSet");
        }
        // Queries share this lock with each other and exclude only _markUsedExtents, which changes
        // the sets.
        std::shared_lock lock(_extentsMutex);
        const auto& extents = _extentSets;
        Stream::QueryBucketExtentSet::Response response;
        // Every accessed bucket is answered, one that nothing uses with an empty set; a prefetched
        // one only when used.
        const auto answer = [&](uint64_t id, bool accessed) {
            const auto found = extents.find(id);
            if (found != extents.end() || accessed) {
                auto* mapping = response.add_bucket_extent_set_mappings();
                mapping->set_bucket_address_id(id);
                mapping->set_bucket_extent_set_string(found != extents.end() ? found->second
                                                                             : std::string(BucketExtents, '0'));
            }
        };
        for (const uint64_t id : request.accessing_bucket_address_ids()) {
            answer(id, true);
        }
        for (const uint64_t id : request.perfetching_bucket_address_ids()) {
            answer(id, false);
        }
        return Outcome::reply(response);
    });

    server.respond(streamMethod("KeepAlive"), [this](const CapturedCall&) {
        std::lock_guard lock(_mutex);
        // The counter moves only while the stream is suspended, as the second operand is not
        // evaluated otherwise. With a setting of 3, two calls are answered normally and the third
        // fails, as do later ones until CreateStream ends the suspension.
        if (_suspended && ++_keepAlivesWhileSuspended >= _settings.keepAlivesBeforeResume) {
            Json::Value record(Json::objectValue);
            record["name"] = "orvik::exception::server::NeedResume";
            record["error_code"] = 0;
            record["error_params"] = Json::Value(Json::objectValue);
            record["error_msg"] = "stream needs resume";
            return Outcome::error(grpc::StatusCode::FAILED_PRECONDITION, record);
        }
        Stream::KeepAlive::Response response;
        // True from suspendStream until the agent closes its stream as suspended, which clears the
        // request.
        response.set_is_server_suspended(_suspendRequested);
        return Outcome::reply(response);
    });

    server.respond(taskMethod("ResumeTask"), [this](const CapturedCall&) {
        std::lock_guard lock(_mutex);
        Task::ResumeTask::Response response;
        response.set_job_id(_resumeJobId);
        // The file is the one given to suspendStream or, when the agent suspended by itself, the
        // one CloseStream worked out. With none, the answer carries only the job id.
        if (_resumedFile) {
            auto* file = response.mutable_last_write_file();
            file->set_file_path(_resumedFile->path);
            file->set_end_offset(_resumedFile->endOffset);
            file->set_is_closed(_resumedFile->closed);
        }
        return Outcome::reply(response);
    });

    server.respond(streamMethod("CloseStream"), [this](const CapturedCall& call) {
        Stream::CloseStream::Request request;
        if (!call.parseRequest(request)) {
            return badRequest("CloseStream");
        }
        std::lock_guard lock(_mutex);
        // Comes first for two reasons: it needs the paths that are cleared next, and
        // _lastWrittenFile below must not name a file that has just been forgotten.
        if (_forgetUnfinished) {
            _forgetUnclosedFiles();
        }
        _openedByStream.clear();
        if (request.is_suspended()) {
            // Unasked, the agent lost its stream: the server resumes the file it was writing itself.
            if (!_suspendRequested) {
                _resumedFile = _lastWrittenFile();
            }
            _suspended = true;
            _suspendRequested = false;
            // Each suspension counts its KeepAlives from the start.
            _keepAlivesWhileSuspended = 0;
        } else {
            _streamClosed = true;
        }
        Stream::CloseStream::Response response;
        // Each token of the request is returned in its order, one response entry per token.
        for (const std::string& token : request.stream()) {
            response.add_resp()->set_token(token);
        }
        return Outcome::reply(response);
    });

    server.respond(taskMethod("GetAgentAction"), [this](const CapturedCall& call) {
        Task::GetAgentAction::Request request;
        if (!call.parseRequest(request)) {
            return badRequest("GetAgentAction");
        }
        std::lock_guard lock(_mutex);
        Task::GetAgentAction::Response response;
        // Asking does not use the action up. It is given out again until the agent reports it
        // done.
        response.set_agent_action(static_cast<Task::AgentAction>(_settings.agentAction));
        return Outcome::reply(response);
    });

    server.respond(taskMethod("NotifyAgentActionDone"), [this](const CapturedCall& call) {
        Task::NotifyAgentActionDone::Request request;
        if (!call.parseRequest(request) || !request.has_agent_action()) {
            return badRequest("NotifyAgentActionDone");
        }
        std::lock_guard lock(_mutex);
        // Noted even when it is not the action that was asked for. Only a matching report clears
        // the setting below, so a late report of an older action does not cancel a new one.
        _notifiedActions.push_back(request.agent_action());
        // Done: the server asks for nothing more until told otherwise.
        if (request.agent_action() == _settings.agentAction) {
            _settings.agentAction = Task::None;
        }
        return Outcome::reply(Task::NotifyAgentActionDone::Response());
    });
}

} // namespace palisor::testing
