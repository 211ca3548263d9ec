#include "zelmdedup-engine/module/opened_file.h"

#include <algorithm>

#include "orvik/exception/throw.h"

namespace DedupAgent {

namespace {

OpenedFile::Defragments sortedRanges(OpenedFile::Defragments ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < ranges.size(); ++i) {
        const uint64_t curOffset = ranges[i - 1].first + ranges[i - 1].second;
        if (ranges[i].first < curOffset) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "invalid defragment offset[%lu] < curOffset[%lu]",
                        ranges[i].first, curOffset);
        }
    }
    return ranges;
}

} // namespace

OpenedFile::OpenedFile(const orvik::Path& dstRelPath) : dstRelPath(dstRelPath) {}

OpenedFile::OpenedFile(orvik::Path dstRelPath, orvik::Path lastVersionPath, uint64_t fileID,
                       const DedupEngine::FileExtraFlag& extraFlag, Defragments defragments,
                       bool isLastVersionDedupDataExist)
    : dstRelPath(std::move(dstRelPath)), lastVersionPath(std::move(lastVersionPath)), fileID(fileID),
      extraFlag(extraFlag), defragments(sortedRanges(std::move(defragments))),
      isLastVersionDedupDataExist(isLastVersionDedupDataExist)
{}

void OpenedFile::moveDefragmentIter(uint64_t offset)
{
    size_t position = defragmentIter.load(std::memory_order_relaxed);
    while (position < defragments.size() && defragments[position].first + defragments[position].second <= offset) {
        ++position;
    }
    defragmentIter.store(position, std::memory_order_release);
}

bool OpenedFile::isReferencingComposition() const
{
    return !lastVersionPath.empty() && !extraFlag.test(DedupEngine::FileExtraFlag::REF_DELTA_ONLY);
}

} // namespace DedupAgent
