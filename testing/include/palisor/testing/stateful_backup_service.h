// The backup server's stream, task and restore services with state, for the loopback server.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvik/threads/annotated_mutex.h"
#include "palisor/testing/chunk_fingerprints.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/segment_info.h"

namespace DedupEngine {
class BucketFileRead;
namespace Grpc::Backup::Task {
class GetAgentCachingFiles_Response;
}
} // namespace DedupEngine

namespace palisor::testing {

class LoopbackBackupServer;
class LoopbackDataChannel;
class SegmentsByRange;
class StoredChunkTable;

// The backup server's stream and task services with state, served by a loopback server: sessions,
// streams, opened files with the segments that write updates commit (a closed new version takes the
// previous version's segments where it wrote nothing), a fingerprint table that
// answers dedup queries, checkpoints and agent actions; and the restore stream, which opens, locates
// and reads those files. Installs itself as the responder of those methods; other methods stay
// scripted. Chunks it answered as new and a write update then placed are found as duplicates by
// later dedup queries, as the server's own index would. Lookups go through indexes (fingerprints,
// files by id, segments by offset, buckets' extent sets), and calls about different files lock
// apart, so the stand-in costs little beside the client in benchmarks (with
// LoopbackBackupServer::enterBenchmarkMode).
class StatefulBackupService {
public:
    // The full method path of the backup stream's call `rpc` ("OpenFile", "DedupQuery", ...).
    static std::string streamMethod(const std::string& rpc);

    struct Settings {
        uint32_t threadCount = 4;
        uint64_t serverRepositoryId = 77;
        uint64_t firstBucketId = 100;
        // Ids of created streams count up from here.
        uint32_t firstStreamId = 1;
        uint64_t dataKeyId = 9;
        // The agent action GetAgentAction answers until the agent reports it done.
        int agentAction = 0;
        // After a stream was closed as suspended, the keep-alive that asks for its resume.
        uint32_t keepAlivesBeforeResume = 3;
        // The target (type, id) ConnectServer names when the call's metadata names none, as the
        // server does for a destination whose agent keeps its own bucket metadata.
        std::optional<std::pair<std::string, std::string>> targetInfo;
    };

    // What ResumeTask answers about the file being written when the stream was suspended.
    struct ResumedFile {
        std::string path;
        uint64_t endOffset = 0;
        bool closed = false;
    };

    struct StoredFile {
        uint64_t fid = 0;
        std::string path;
        std::list<DedupEngine::SegmentInfo> segments;
        std::optional<int64_t> eofSize;
        uint64_t fingerprintUploads = 0;
        // The previous version named at open, and the fingerprints dedup queries showed, by offset.
        std::string referencePath;
        ChunkFingerprints fingerprints;
    };

    explicit StatefulBackupService(LoopbackBackupServer& server) : StatefulBackupService(server, Settings{}) {}
    StatefulBackupService(LoopbackBackupServer& server, Settings settings);
    ~StatefulBackupService();
    StatefulBackupService(const StatefulBackupService&) = delete;
    StatefulBackupService& operator=(const StatefulBackupService&) = delete;

    // The next dedup query answers a chunk with this fingerprint as a duplicate stored there.
    void addStoredChunk(const std::array<uint8_t, 32>& fingerprint, const DedupEngine::ChunkAddress& address);

    // The plain bytes of the chunk at `address` and the chunks after it; a restore read answers
    // them as uncompressed, unencrypted chunks.
    void storeChunkData(const DedupEngine::ChunkAddress& address, const std::string& bytes);
    // From now on restore reads answer the stored chunks of the bucket files under `pool` (the
    // local layout, as copied from the data channel) as they are stored: compressed, and
    // encrypted under the bucket's data key when the bucket is.
    void serveBucketsFrom(const std::string& pool);

    // GetAgentCachingFiles answers every closed file as a record of a composition written from
    // its stored segments, served on the data channel under "@data/Composition".
    void setAgentAction(int action);
    // The file's version was deleted and compacted away: cached-file lists leave it out.
    void forgetCachedFile(const std::string& path);

    std::optional<StoredFile> file(const std::string& path) const;
    // Paths of the files written, in order.
    std::vector<std::string> filePaths() const;
    // Chunks that later dedup queries find as stored.
    size_t storedChunkCount() const;
    uint64_t lastCommitId() const;
    std::vector<int> notifiedAgentActions() const;
    bool streamClosed() const;

    // Keep-alives report the stream suspended until it is closed as suspended; they then ask for
    // its resume from the configured call on, and creating the stream again resumes it under its
    // old id, naming the buckets written since the last checkpoint and the id of the file, if it was
    // opened. ResumeTask answers `jobId` and the file, if any. A stream closed as suspended without
    // this request (its agent vanished and the client suspends it) resumes the file it last opened,
    // at the end of the segments stored for it.
    void suspendStream(uint64_t jobId, std::optional<ResumedFile> file);
    bool streamSuspended() const;
    // From now on a file that a stream opened and did not close is forgotten when the stream ends (closed, as
    // suspended or not), as by a server that keeps only closed files: the resume task then names none, and the file
    // can be neither a base nor restored. Off, the default, the server keeps it for the stream's resume.
    void forgetUnfinishedFiles(bool forget);
    // Calls that can be held. `Checkpoint` and `WriteUpdate` (WriteFile) wait, neither applied nor
    // answered, until they are released; they then fail and change nothing, as calls whose caller
    // went away meanwhile. `CheckpointAnswer` is a checkpoint applied whose answer waits until then.
    enum class Held { Checkpoint, CheckpointAnswer, WriteUpdate };
    // The next such call is held.
    void holdNext(Held call);
    // One is waiting.
    bool held(Held call) const;
    void release(Held call);
    // Restore streams created and not yet closed.
    size_t openRestoreStreams() const;

private:
    // A stored file, its segments by start offset (of segments that start at one offset, the first
    // written) and the lock that guards both, but for the id and path, which never change once the
    // file is found. Entries are never destroyed: a forgotten one only leaves the look-ups. A file's
    // lock may be taken under the service lock, never the other way round.
    struct FileEntry {
        mutable std::shared_mutex mutex;
        StoredFile stored;
        std::map<uint64_t, const DedupEngine::SegmentInfo*> segmentsByOffset;
        // The segments by the ranges they overlap, for restore reads: made by the first read after
        // the segments changed, dropped (under the file's lock, held alone) when they change. Its
        // lock is taken inside the file's, and no other under it.
        mutable orvik::threads::Mutex readIndexMutex;
        mutable std::shared_ptr<const SegmentsByRange> readIndex ORVIK_GUARDED_BY(readIndexMutex);
    };

    struct OpenRestoreFile {
        std::string token;
        std::string path;
        uint64_t readBytes = 0;
    };

    void _install(LoopbackBackupServer& server);
    // Each takes the service lock for the look-up only.
    FileEntry* _fileById(uint64_t fid);
    FileEntry* _fileByPath(const std::string& path);
    // Without the file's lock: the file that `entry` names as its reference, if any.
    FileEntry* _referenceOf(const FileEntry& entry);
    // Without the file's lock: a copy of its reference's segments, when another file is its reference.
    std::optional<std::list<DedupEngine::SegmentInfo>> _referenceSegments(const FileEntry& entry);
    // Under the file's lock: written segments join the file; once the end of a new version is known,
    // the ranges it left out take its reference's segments.
    void _addSegments(FileEntry& entry, std::list<DedupEngine::SegmentInfo>&& segments);
    void _inherit(FileEntry& entry, const std::list<DedupEngine::SegmentInfo>& reference);
    // Under the file's lock, held alone: the segments changed.
    static void _dropReadIndex(FileEntry& entry);
    // Under the file's lock, shared: copies of the segments that overlap [from, to), in the order written.
    static std::vector<DedupEngine::SegmentInfo> _segmentsOverlapping(const FileEntry& entry, uint64_t from,
                                                                      uint64_t to);
    // Chunks the server answered as new become duplicates once a write update places them.
    void _learnStoredChunks(const StoredFile& file, const std::list<DedupEngine::SegmentInfo>& segments);
    void _markUsedExtents(const std::list<DedupEngine::SegmentInfo>& segments);
    void _installRestore(LoopbackBackupServer& server);
    void _installAgentCachingFiles(LoopbackBackupServer& server);
    void _writeCachingFiles(LoopbackDataChannel& channel,
                            DedupEngine::Grpc::Backup::Task::GetAgentCachingFiles_Response& answer);
    // The ReadFile response in wire form, and the length of its `blocks`.
    struct ReadAnswer {
        std::string message;
        uint64_t blocksBytes = 0;
    };
    // A read answer for [begin, end) of the file with these segments: its blocks are the meta length, restore
    // metas and the chunk data of the data segments in the range, whole chunks. Empty when a chunk is missing.
    // Takes the service lock only to copy chunks given as plain bytes and to look buckets up; the
    // answer is built outside it, so that several reads are answered at once.
    std::optional<ReadAnswer> _readAnswer(const std::vector<DedupEngine::SegmentInfo>& segments, uint64_t begin,
                                          uint64_t end);
    // Under the service lock: the file last opened, where its stored segments end.
    std::optional<ResumedFile> _lastWrittenFile() const;
    // Under the service lock: the files the ending stream opened and did not close leave the look-ups.
    void _forgetUnclosedFiles();
    // Takes the service lock for the look-up only: a bucket not yet open is opened outside it.
    std::shared_ptr<const DedupEngine::BucketFileRead> _bucket(const DedupEngine::ChunkAddress& address);

    Settings _settings;
    // The service lock: session, stream and restore state and the set of files. Calls about a file
    // hold it only to find the file.
    mutable std::mutex _mutex;
    uint64_t _nextSessionId = 1000;
    uint32_t _nextStreamId = 1;
    uint64_t _nextFid = 500;
    std::atomic<uint64_t> _commitId{0};
    // What the last checkpoint answered: the agent has committed the buckets below it.
    uint64_t _checkpointedCommitId = 0;
    bool _streamClosed = false;
    bool _suspendRequested = false;
    bool _suspended = false;
    uint32_t _keepAlivesWhileSuspended = 0;
    // A call of one kind that is held, neither applied nor answered, until it is released.
    struct Hold {
        bool next = false;
        bool held = false;
    };
    // Under the service lock: true when the call was held and has been released.
    bool _waitIfHeld(Held call, std::unique_lock<std::mutex>& lock);
    std::map<Held, Hold> _holds;
    // Calls waiting at either hold.
    uint32_t _callsAtGate = 0;
    std::condition_variable _holdGate;
    uint32_t _lastStreamId = 0;
    uint64_t _resumeJobId = 0;
    std::optional<ResumedFile> _resumedFile;
    std::string _lastOpenedPath;
    const std::unique_ptr<StoredChunkTable> _storedChunks;
    std::map<std::string, FileEntry> _files;
    std::unordered_map<uint64_t, FileEntry*> _filesById;
    bool _forgetUnfinished = false;
    // The files opened since the stream was last closed, and the forgotten ones, kept for the calls still using them.
    std::set<std::string> _openedByStream;
    std::vector<std::map<std::string, FileEntry>::node_type> _forgottenEntries;
    // The extents that stored segments use, per bucket; the last character is extent 0. Its lock is
    // taken inside a file's, and no other under it.
    mutable std::shared_mutex _extentsMutex;
    std::unordered_map<uint64_t, std::string> _extentSets;
    std::vector<int> _notifiedActions;
    std::set<std::string> _forgottenFiles;
    // Chunk bytes by (address id, chunk index).
    std::map<std::pair<uint64_t, uint16_t>, std::string> _chunkData;
    std::set<std::string> _restoreTokens;
    uint64_t _nextRestoreToken = 1;
    std::map<uint32_t, OpenRestoreFile> _openRestoreFiles;
    uint32_t _nextRestoreFd = 3;
    std::string _bucketPool;
    // Shared with the reads that use them: a reader serves several threads.
    std::map<uint64_t, std::shared_ptr<const DedupEngine::BucketFileRead>> _buckets;
};

} // namespace palisor::testing
