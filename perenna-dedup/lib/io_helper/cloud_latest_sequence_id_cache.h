// The latest committed version of each cloud repository file: a cloud file "name" is stored as
// objects "name.<sequence id>", and readers ask by the plain name. One listing of a directory serves
// every file in it; the tables are kept per directory, least recently used first out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "orvik/authinfo.h"
#include "orvik/cache"
#include "orvik/resource_context/dedup_resource_context.h"
#include "orvik/transfer_agent/file_info.h"

namespace DedupEngine {

// Every operation is serialised, listings included. Listings run on the calling thread's own cloud
// transfer, so no transfer is shared between threads.
class CloudLatestSequenceIdCache {
public:
    struct ParsedFileInfo : orvik::FileInfo {
        ParsedFileInfo(const orvik::FileInfo& info, const std::optional<uint64_t>& seqId)
            : orvik::FileInfo(info), sequenceId(seqId)
        {}

        std::optional<uint64_t> sequenceId;
    };

    CloudLatestSequenceIdCache(const orvik::AuthInfo& auth, const orvik::DedupResourceContext& context,
                               size_t metaCacheSize);
    ~CloudLatestSequenceIdCache();
    CloudLatestSequenceIdCache(const CloudLatestSequenceIdCache&) = delete;
    CloudLatestSequenceIdCache& operator=(const CloudLatestSequenceIdCache&) = delete;

    // `rremote` is a repository-relative path without sequence id; the answer names the object with
    // it. FileNotExist when the cloud has no such file.
    ParsedFileInfo lookup(const orvik::Path& rremote);
    // Lists the directory again first.
    ParsedFileInfo refresh(const orvik::Path& rremote);
    // As refresh, and FileContentChange when a cached entry was superseded or went away.
    ParsedFileInfo sync(const orvik::Path& rremote);
    // Later listings ignore objects with a greater sequence id.
    void setMaxCommittedSequenceId(uint64_t maxCommittedSeqId);
    void clear();

private:
    using FileCache = std::map<std::string, ParsedFileInfo>;

    std::optional<ParsedFileInfo> _lookup(const orvik::Path& rremote);
    FileCache _query(const orvik::Path& rremote) const;
    ParsedFileInfo _update(const orvik::Path& rremote, bool checkUpdate);
    static ParsedFileInfo _adaptFullPath(const orvik::Path& parent, const ParsedFileInfo& info);
    static bool _contentChanged(const std::string& key, const FileCache& old, const FileCache& newMap);

    std::optional<uint64_t> _maxCommittedSeqId;
    const orvik::AuthInfo _auth;
    const orvik::DedupResourceContext _context;
    // Serialises every operation, the cache included.
    std::mutex _mutex;
    orvik::PathLRUCache<FileCache> _lru;
};

} // namespace DedupEngine
