// The ids of an agent repository's cached files, kept in the small file "repo_cached_files" of a
// directory: the 64-byte header (magic "rcfL", version 0.0) and a compact JSON array of the ids in
// ascending order. The file is always replaced whole.
#pragma once

#include <cstdint>
#include <set>

#include "orvik/path.h"
#include "zelmdedup-engine/repository_file_header.h"

namespace orvik {
class ScopedFd;
}

namespace DedupEngine {

class RepoCachedFilesVersion : public FileVersionTemplate<0, 0> {};

class RepoCachedFilesHeader : public RepoJsonFileHeader {
public:
    static constexpr MagicType _RepoCachedFilesMagic = makeMagic("rcfL");

    RepoCachedFilesHeader();
    RepoCachedFilesHeader(const orvik::ScopedFd& file, OpenAction action);
};

class RepoCachedFiles {
public:
    static constexpr const char* FileName = "repo_cached_files";

    // Touches nothing on disk.
    explicit RepoCachedFiles(const orvik::Path& dir);

    // Replaces the file; a failure leaves the previous one in place.
    void save(const std::set<uint64_t>& fileIds) const;
    std::set<uint64_t> load() const;
    const orvik::Path& getFilePath() const { return _filePath; }

private:
    orvik::Path _filePath;
};

} // namespace DedupEngine
