// The files a backup staged in a repository's write area and must move into the committed data at
// a checkpoint, and the commit file "commit_path" in the write area that keeps them across a crash:
// a variable-length record file (magic "CoFL", version 0.0) with one record per item, a type byte
// followed by the item's path relative to its base directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/record_header.h"
#include "zelmdedup-engine/repository/var_record_file_without_index.h"

namespace DedupEngine {

class RepositoryAgent;
class ServerRepository;

enum class CommitType : uint8_t { UploadMove = 0, Upload = 1, Move = 2, Unlink = 3 };

struct CommitItem {
    CommitItem(CommitType itemType, const orvik::Path& itemPath) : type(itemType), path(itemPath) {}
    // The byte form of one record; fewer than 2 bytes are refused. The type byte is kept as is.
    CommitItem(const char* stBuf, size_t cbBuf);

    std::string exportData() const;
    // By path alone: a set keeps the first item inserted for a path.
    bool operator<(const CommitItem& other) const { return path < other.path; }

    CommitType type;
    orvik::Path path;
};

using CommitSet = std::set<CommitItem>;

inline constexpr const char* CommitPathName = "commit_path";
inline constexpr MagicType COMMIT_FILE_MAGIC = makeMagic("CoFL");
inline constexpr size_t CommitRecordBufferSize = 4096;

class CommitFileHeader : public VarRecordHeader {
public:
    CommitFileHeader() : VarRecordHeader(COMMIT_FILE_MAGIC, 0, 0) {}
    CommitFileHeader(const orvik::ScopedFd& fd, OpenAction action)
        : VarRecordHeader(fd, COMMIT_FILE_MAGIC, DefaultVersion(), action)
    {}
};

class CommitItemIterator : public VarRecordIterator {
public:
    explicit CommitItemIterator(const orvik::Path& commitFilePath);

    CommitItem record() const;
};

orvik::Path getCommitFilePath(const orvik::Path& repoWritePath);

// Replaces the commit file of the repository's write area with the items (absolute paths, each
// inside its base directory). The file is not synced: the checkpoint syncs the write area once.
void SaveCommitInfo(const RepositoryAgent& repository, const CommitSet& commitSet);
void SaveCommitInfo(const ServerRepository& repository, const CommitSet& commitSet);

// The items of the commit file with absolute paths. A stored path that is absolute or climbs out
// of its base with ".." is refused before anything is returned.
CommitSet LoadCommitInfo(const RepositoryAgent& repository);
CommitSet LoadCommitInfo(const ServerRepository& repository);

} // namespace DedupEngine
