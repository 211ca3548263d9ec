// The record file "move_file" of a write area: a whole batch of file moves stored before it is
// carried out, so that an interrupted commit can be replayed. The 64-byte header (magic "mOve",
// version 0.0) keeps the CRC-32 and the length of the body, a text archive of the list.
#pragma once

#include "orvik/path.h"
#include "zelmdedup-engine/repository/file_moved.h"
#include "zelmdedup-engine/repository_file_header.h"

namespace orvik {
class ScopedFd;
}

namespace DedupEngine {

inline constexpr MagicType REPO_MOVEFILE_MAGIC = makeMagic("mOve");
inline constexpr const char* MOVE_FILE_NAME = "move_file";

orvik::Path get_movefile_path(const orvik::Path& repoWritePath);

class RepoMoveFileHeader : public RepoJsonFileHeader {
public:
    RepoMoveFileHeader();
    RepoMoveFileHeader(const orvik::ScopedFd& file, OpenAction action);
};

// At most one record file per write area.
class FileMoveRecordWrite {
public:
    // Creates the record file, which must not exist yet, whole or not at all, and syncs it and
    // its name.
    static void write(const orvik::Path& repoWritePath, const FileMovedList& list);
    // The record file must exist.
    static void removeRecordFile(const orvik::Path& repoWritePath);
    static orvik::Path getRecordFilePath(const orvik::Path& repoWritePath);
};

class FileMoveRecordRead {
public:
    static orvik::Path path(const orvik::Path& repoWritePath);
    static bool exist(const orvik::Path& repoWritePath);
    // The stored list in stored order; a damaged or newer record is refused.
    static FileMovedList listAll(const orvik::Path& repoWritePath);
};

} // namespace DedupEngine
