#include "orvik/scoped_resource/scoped_seq_id_file.h"

#include <map>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/util/sequence_id.h"

namespace orvik {

namespace {

// A version file created in the window between choosing and opening holds backed-up data.
constexpr mode_t SeqIdFileMode = 0600;

std::pair<std::string, bool> getLargestSeqIdNameWithExclusionInfo(const std::string& fileNameWanted,
                                                                  const std::list<std::string>& fileNames,
                                                                  const std::optional<uint64_t>& transactionId)
{
    std::optional<uint64_t> maxFoundSequenceId;
    bool isAnyFileFound = false;
    bool existLargerSeqIdFile = false;
    for (const std::string& name : fileNames) {
        std::optional<uint64_t> sequenceId;
        if (name != fileNameWanted) {
            const auto parsed = SequenceIdUtility::parseSequenceId(name);
            if (!parsed.sequenceId.has_value() || SequenceIdUtility::StripSequenceId(name, parsed) != fileNameWanted) {
                continue;
            }
            sequenceId = parsed.sequenceId;
        }
        if (sequenceId.has_value() && transactionId.has_value() && *sequenceId >= *transactionId) {
            existLargerSeqIdFile = true;
            continue;
        }
        isAnyFileFound = true;
        if (sequenceId.has_value() && (!maxFoundSequenceId.has_value() || *sequenceId > *maxFoundSequenceId)) {
            maxFoundSequenceId = sequenceId;
        }
    }
    if (!isAnyFileFound) {
        ORVIK_THROW(orvik::exception::FileNotExist, "ScopedSeqIdFile: path not exist[%s]", fileNameWanted.c_str());
    }
    if (!maxFoundSequenceId.has_value()) {
        return {fileNameWanted, existLargerSeqIdFile};
    }
    return {SequenceIdUtility::concatSequenceId(fileNameWanted, *maxFoundSequenceId).str(), existLargerSeqIdFile};
}

} // namespace

std::string getLargestSeqIdName(const std::string& fileNameWanted, const std::list<std::string>& fileNames,
                                const std::optional<uint64_t>& transactionId)
{
    return getLargestSeqIdNameWithExclusionInfo(fileNameWanted, fileNames, transactionId).first;
}

std::pair<Path, bool> getLargestSeqIdPath(const Path& path, const std::optional<uint64_t>& transactionId)
{
    const Path dirPath = path.dirname();
    const std::string fileNameWanted = path.basename().str();
    // Collected by prefix rather than by enumFilesWithSequenceId, which would drop a bare wanted name
    // that itself ends in a dot and digits ("log.2").
    std::list<std::string> names;
    ScopedDir dir(dirPath);
    for (auto entry = dir.readEntry(); !entry.first.empty(); entry = dir.readEntry()) {
        if (!entry.second && entry.first.compare(0, fileNameWanted.size(), fileNameWanted) == 0) {
            names.push_back(std::move(entry.first));
        }
    }
    const auto [name, existLargerSeqIdFile] =
        getLargestSeqIdNameWithExclusionInfo(fileNameWanted, names, transactionId);
    return {Path(dirPath).join(name), existLargerSeqIdFile};
}

Path getLargestSeqIdPath(const Path& path)
{
    return getLargestSeqIdPath(path, std::nullopt).first;
}

std::vector<Path> listSeqIdPath(const Path& pathWithNoSeqId)
{
    std::vector<Path> versions;
    enumFilesWithSequenceId(pathWithNoSeqId, [&versions](const Path& found, std::optional<uint64_t> sequenceId) {
        if (!sequenceId.has_value()) {
            ORVIK_THROW(orvik::exception::Exception, "Failed: path with no sequence id: [%s]/[%s]",
                        found.dirname().c_str(), found.basename().c_str());
        }
        versions.push_back(found);
    });
    return versions;
}

std::optional<Path> SeqIdCacheHelper::_checkFoundPath(const Path& candidate)
{
    if (candidate.exists()) {
        return candidate;
    }
    return std::nullopt;
}

std::optional<Path> SeqIdCacheHelper::getLargestSeqIdPath(const Path& path)
{
    std::lock_guard lock(_cacheMtx);
    const uint64_t* cached = _cache.get(path);
    if (cached == nullptr) {
        return std::nullopt;
    }
    return _checkFoundPath(SequenceIdUtility::concatSequenceId(path, *cached));
}

std::optional<Path> SeqIdCacheHelper::updateAndReadCache(const Path& path)
{
    std::lock_guard lock(_cacheMtx);
    const Path dirPath = path.dirname();
    std::map<Path, uint64_t> largestIds;
    ScopedDir(dirPath).readFileEntries([&](const std::string& name) {
        const auto parsed = SequenceIdUtility::parseSequenceId(name);
        if (parsed.sequenceId.has_value()) {
            const Path stem = Path(dirPath).join(SequenceIdUtility::StripSequenceId(name, parsed));
            auto [entry, inserted] = largestIds.emplace(stem, *parsed.sequenceId);
            if (!inserted && entry->second < *parsed.sequenceId) {
                entry->second = *parsed.sequenceId;
            }
        }
        return true;
    });
    if (largestIds.size() > CachePathNum) {
        ORVIK_LOG_ERROR("SeqIdCacheHelper: path[%s], lru cache size might be too small", path.c_str());
    }
    for (const auto& [stem, sequenceId] : largestIds) {
        // A refreshed id keeps its entry's place in the recency order.
        if (uint64_t* cached = _cache.get(stem, false)) {
            *cached = sequenceId;
        } else {
            _cache.set(stem, sequenceId);
        }
    }
    if (const uint64_t* cached = _cache.get(path)) {
        return _checkFoundPath(SequenceIdUtility::concatSequenceId(path, *cached));
    }
    // Evicted by this very update when the directory holds more stems than the cache.
    const auto scanned = largestIds.find(path);
    if (scanned == largestIds.end()) {
        return std::nullopt;
    }
    return _checkFoundPath(SequenceIdUtility::concatSequenceId(path, scanned->second));
}

Path getLargestSeqIdPath(const Path& path, SeqIdCacheHelper& seqIdCacheHelper)
{
    if (auto found = seqIdCacheHelper.getLargestSeqIdPath(path)) {
        return *found;
    }
    if (auto found = seqIdCacheHelper.updateAndReadCache(path)) {
        return *found;
    }
    if (path.exists()) {
        return path;
    }
    ORVIK_THROW(orvik::exception::FileNotExist, "ScopedSeqIdFile: path not exist[%s]", path.c_str());
}

SeqIdCacheHelper ScopedSeqIdFile::_SeqIdCacheHelper;

ScopedSeqIdFile::ScopedSeqIdFile(const Path& path, int openFlag)
    : ScopedFd(getLargestSeqIdPath(path), openFlag, SeqIdFileMode)
{}

ScopedSeqIdFile::ScopedSeqIdFile(const Path& path, int openFlag, SeqIdCacheHelper& seqIdCacheHelper)
    : ScopedFd(getLargestSeqIdPath(path, seqIdCacheHelper), openFlag, SeqIdFileMode)
{}

std::unique_ptr<ScopedSeqIdFile> ScopedSeqIdFile::CreateScopedFdWithCache(const Path& path, int openFlag)
{
    return std::make_unique<ScopedSeqIdFile>(path, openFlag, _SeqIdCacheHelper);
}

} // namespace orvik
