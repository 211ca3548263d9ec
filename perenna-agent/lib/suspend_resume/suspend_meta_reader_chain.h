// Tries reader creators in order until a reader answers for a bucket. A reader that answered keeps
// serving its group; a bucket of another group starts again from the first creator.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "suspend_resume/suspend_meta_reader.h"

namespace DedupAgent {

// Null when the creator has no reader for the group.
using SuspendMetaReaderCreator = std::function<std::unique_ptr<SuspendMetaReader>(
    const DedupEngine::PoolControl&, const std::shared_ptr<DedupEngine::IoHelper>&, const DedupEngine::GroupID&)>;

class SuspendMetaReaderChain : public SuspendMetaReader {
public:
    SuspendMetaReaderChain(std::shared_ptr<DedupEngine::IoHelper> ioHelper, uint8_t streamId,
                           std::vector<SuspendMetaReaderCreator> readerCreators);

    std::optional<BucketMetaResult> read(const DedupEngine::PoolControl& pc, uint64_t bukId) override;
    // That of the reader in use.
    DedupEngine::GroupID getGroupId() const override;

private:
    void _createInitialReader(const DedupEngine::PoolControl& pc, const DedupEngine::GroupID& groupId);
    void _createReader(const DedupEngine::PoolControl& pc, const DedupEngine::GroupID& groupId, size_t index);

    const std::shared_ptr<DedupEngine::IoHelper> _ioHelper;
    const uint8_t _streamId;
    std::unique_ptr<SuspendMetaReader> _reader;
    const std::vector<SuspendMetaReaderCreator> _readerCreators;
    size_t _currentIndex = 0;
};

// The creators used while resuming: one that reads the group from the I/O backend's cache.
std::vector<SuspendMetaReaderCreator> reader_factory();

} // namespace DedupAgent
