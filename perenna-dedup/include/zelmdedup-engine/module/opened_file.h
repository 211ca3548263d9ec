// A file opened in a stream, shared read-only by the session and every job of the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/path.h"
#include "orvik/struct"
#include "zelmdedup-engine/util/file_extra_flag.h"

namespace DedupAgent {

struct OpenedFile {
    using Defragments = std::vector<std::pair<uint64_t, uint64_t>>;

    explicit OpenedFile(const orvik::Path& dstRelPath);
    // Sorts the defragment ranges by offset; overlapping ranges are refused.
    OpenedFile(orvik::Path dstRelPath, orvik::Path lastVersionPath, uint64_t fileID,
               const DedupEngine::FileExtraFlag& extraFlag, Defragments defragments, bool isLastVersionDedupDataExist);

    // Called by the session's write path only; stage threads read the position concurrently.
    void moveDefragmentIter(uint64_t offset);
    // Index into `defragments` of the first range that may still matter.
    size_t defragmentPosition() const { return defragmentIter.load(std::memory_order_acquire); }
    bool isReferencingComposition() const;

    const orvik::Path dstRelPath;
    const orvik::Path lastVersionPath;
    // Changed only by a resumed stream that reopens the file on the server, while none of the
    // file's jobs is in flight.
    std::optional<uint64_t> fileID;
    const DedupEngine::FileExtraFlag extraFlag;
    // Set by the session before the file's end-of-file job is enqueued.
    std::string packedNtfsPreloadOffset;
    const std::shared_ptr<orvik::ChargeInfo> pChargeInfo = std::make_shared<orvik::ChargeInfo>();
    const Defragments defragments;
    std::atomic<size_t> defragmentIter{0};
    const bool isLastVersionDedupDataExist = false;
};

} // namespace DedupAgent
