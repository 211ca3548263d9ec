/*
 * Keeps, per stream, a lower bound for new bucket ids that outlasts discarded backups.
 * findWrittenBucketIdEnds scans the write area and the committed group's meta for ids already
 * used, raise merges such ends into the stored file, and getFirstUnusedBucketId combines the
 * stored value with the commit id. That last function does no scan of its own, so ids found by a
 * scan count only once raise has stored them, which has to happen while the discarded files still
 * exist.
 */
#include "repository/bucket_id_high_water.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/id_array_file.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/repository_file_header.h"

namespace DedupEngine {

namespace {

constexpr MagicType HighWaterMagic = makeMagic("bHwM");

class HighWaterVersion : public FileVersionTemplate<0, 0> {};

class HighWaterHeader : public RepoJsonFileHeader {
public:
    HighWaterHeader() : RepoJsonFileHeader(HighWaterMagic, 0, 0) {}
    HighWaterHeader(const orvik::ScopedIo& file, OpenAction action)
        : RepoJsonFileHeader(file, HighWaterMagic, HighWaterVersion(), action)
    {}
};

// An end is one past an id, and 0 means none, so taking the maximum works in whatever order files
// are visited.
void raiseTo(CommitIDArray& ends, uint8_t stream, uint64_t end)
{
    ends[stream] = std::max(ends[stream], end);
}

// The leading decimal digits of a file name, if it has any.
std::optional<uint64_t> leadingId(const std::string& name)
{
    size_t digits = 0;
    // Nineteen digits at most keep std::stoull from overflowing: 9999999999999999999 still fits in
    // 64 bits, while some 20-digit numbers don't. The cast matters because std::isdigit is
    // undefined for negative char values.
    while (digits < name.size() && digits < 19 && std::isdigit(static_cast<unsigned char>(name[digits])) != 0) {
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return std::stoull(name.substr(0, digits));
}

// One past the highest occupied slot of either table of an ".inf" file, counting from `fromSlot`.
uint64_t occupiedEnd(const orvik::Path& infPath, uint64_t groupStart, uint32_t fromSlot)
{
    const orvik::ScopedFd file(infPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    uint64_t end = 0;
    for (const size_t tableOffset : {BucketMeta::INFO_ALIGNED_HEADER_OFFSET, BucketMeta::FGPR_ALIGNED_HEADER_OFFSET}) {
        std::string table(AlignedFile::HEADER_LENG, '\0');
        // The file may end inside a table. The count read is kept so that slots beyond it are
        // treated as empty instead of raising an error.
        const size_t got = file.pread(table.data(), table.size(), tableOffset);
        for (uint32_t slot = fromSlot; slot < AlignedFile::SLOT_NUM; ++slot) {
            const size_t at = size_t{slot} * AlignedFile::META_LENG;
            // A slot counts as occupied if a single byte in it is non-zero. With groupStart 1000,
            // an occupied slot 5 gives an end of 1006.
            if (at + AlignedFile::META_LENG <= got &&
                table.compare(at, AlignedFile::META_LENG, std::string(AlignedFile::META_LENG, '\0')) != 0) {
                end = std::max(end, groupStart + slot + 1);
            }
        }
    }
    return end;
}

} // namespace

BucketIdHighWaterFile::BucketIdHighWaterFile(const orvik::Path& repositoryRoot)
    : _filePath(orvik::Path(repositoryRoot).join(FileName))
{}

CommitIDArray BucketIdHighWaterFile::load() const
{
    if (!_filePath.exists()) {
        return {};
    }
    const orvik::ScopedFd file(_filePath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const HighWaterHeader header(file, OpenAction::Read);
    // The subtraction is capped at the file size, so a file shorter than the header yields 0
    // rather than wrapping to a huge unsigned number.
    const uint64_t available = file.getSize() - std::min<uint64_t>(file.getSize(), IndexHeader::LENGTH);
    // Checked before the body is allocated, so a damaged length field can't ask for more memory
    // than the file could fill.
    if (header.getDataSize() > available) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "short bucket id high water[%s]", _filePath.c_str());
    }
    std::string body(header.getDataSize(), '\0');
    file.securePread(body.data(), body.size(), IndexHeader::LENGTH);
    header.checkDataCrc(body.data(), body.size());
    const std::optional<CommitIDArray> ends = parseIdArray(body);
    if (!ends) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid bucket id high water[%s]", _filePath.c_str());
    }
    return *ends;
}

// Values only go up: a stored 7 with a given 5 stays 7. If the existing file is corrupt, load
// throws and the file isn't overwritten.
void BucketIdHighWaterFile::raise(const CommitIDArray& ends) const
{
    CommitIDArray merged = load();
    // When no stream would rise, the file is left alone and no write takes place.
    if (std::equal(ends.begin(), ends.end(), merged.begin(), [](uint64_t a, uint64_t b) { return a <= b; })) {
        return;
    }
    for (size_t i = 0; i < merged.size(); ++i) {
        merged[i] = std::max(merged[i], ends[i]);
    }
    HighWaterHeader header;
    writeIdArrayFile(_filePath, header, merged);
}

CommitIDArray findWrittenBucketIdEnds(const RepositoryAgent& repository, const CommitIDArray& commitIds)
{
    CommitIDArray ends{};
    const orvik::Path writePool = repository.getPoolWritePath();
    if (writePool.exists()) {
        orvik::os::traverseDirectory(writePool, false, [&](const std::filesystem::directory_entry& entry) {
            if (entry.is_directory()) {
                return;
            }
            const orvik::Path path(entry.path().string());
            const std::vector<orvik::Path> parts = path.relative(writePool).split();
            // The first component below the pool names the stream and the last names the file, so
            // a file lying directly in the pool belongs to no stream.
            if (parts.size() < 2) {
                return;
            }
            const std::optional<uint64_t> stream = leadingId(parts.front().str());
            const std::string name = path.basename().str();
            const std::optional<uint64_t> id = leadingId(name);
            // The range check must precede the narrowing cast, otherwise a directory 256 would be
            // credited to stream 0.
            if (!stream || *stream > UINT8_MAX || !id) {
                return;
            }
            const auto streamId = static_cast<uint8_t>(*stream);
            // The suffix may stand anywhere in the name, so bucket files with something appended
            // still count. The info suffix must end the name, and there the leading id is the
            // first bucket of the group.
            if (name.find(BUCKET_FILE_SUFFIX) != std::string::npos) {
                raiseTo(ends, streamId, *id + 1);
            } else if (name.ends_with(BUCKET_INFO_SUFFIX)) {
                raiseTo(ends, streamId, occupiedEnd(path, *id, 0));
            }
        });
    }
    for (size_t stream = 0; stream < commitIds.size(); ++stream) {
        const uint64_t commitId = commitIds[stream];
        // Position of the commit id inside its group. If a group held 100 buckets, commit id 250
        // would give slot 50 in the group starting at 200.
        const auto slot = static_cast<uint32_t>(commitId % GROUP_BUCKET_NUM);
        const GroupID gid(static_cast<uint8_t>(stream), commitId);
        const orvik::Path infPath = getBucketInfoPath(repository.getPoolPath(), gid);
        // Slots below the commit id belong to committed buckets and are skipped. At slot 0 the
        // commit id opens a new group, so that group has no committed buckets and its file isn't
        // read here.
        if (slot != 0 && infPath.exists()) {
            raiseTo(ends, static_cast<uint8_t>(stream), occupiedEnd(infPath, gid.getStartBucketID(), slot));
        }
    }
    return ends;
}

// Either source may be ahead. With commit id 40 and a stored end of 55 the next backup starts at
// 55; once commits reach 60, it starts at 60.
uint64_t getFirstUnusedBucketId(const RepositoryAgent& repository, uint8_t streamId)
{
    const uint64_t committed = CommitBucketIdFile(repository.getDataPath()).load()[streamId];
    return std::max(committed, BucketIdHighWaterFile(repository.getRootPath()).load()[streamId]);
}

} // namespace DedupEngine
