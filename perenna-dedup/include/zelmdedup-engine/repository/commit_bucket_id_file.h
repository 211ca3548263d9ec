// "commit_bucket_id": the committed bucket id of each of the 256 streams, as a compact JSON array
// behind the common 64-byte header (magic "cBtD", version 0.0, data CRC and length).
#pragma once

#include "orvik/path.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/repository_file_header.h"

namespace DedupEngine {

class CommitBucketIdFileVersion : public FileVersionTemplate<0, 0> {};

class CommitBucketIdFileHeader : public RepoJsonFileHeader {
public:
    static constexpr MagicType _CommitBucketIdFileMagic = makeMagic("cBtD");

    CommitBucketIdFileHeader();
    CommitBucketIdFileHeader(const orvik::ScopedIo& file, OpenAction action);
};

class CommitBucketIdFile {
public:
    static constexpr const char* FileName = "commit_bucket_id";

    // Touches nothing on disk.
    explicit CommitBucketIdFile(const orvik::Path& dirPath);

    // Replaces the file atomically.
    void save(const CommitIDArray& commitBucketIdArray) const;
    CommitIDArray load() const;
    const orvik::Path& getFilePath() const { return _filePath; }

private:
    orvik::Path _filePath;
};

} // namespace DedupEngine
