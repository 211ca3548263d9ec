#include "suspend_resume/suspend_meta_reader_chain.h"

#include "orvik/exception/throw.h"
#include "suspend_resume/cloud_meta_read.h"

namespace DedupAgent {

SuspendMetaReaderChain::SuspendMetaReaderChain(std::shared_ptr<DedupEngine::IoHelper> ioHelper, uint8_t streamId,
                                               std::vector<SuspendMetaReaderCreator> readerCreators)
    : _ioHelper(std::move(ioHelper)), _streamId(streamId), _readerCreators(std::move(readerCreators))
{
    if (!_ioHelper) {
        ORVIK_THROW(orvik::exception::Exception, "IoHelper is null.");
    }
    if (_readerCreators.empty()) {
        ORVIK_THROW(orvik::exception::Exception, "Empty chain");
    }
}

std::optional<BucketMetaResult> SuspendMetaReaderChain::read(const DedupEngine::PoolControl& pc, uint64_t bukId)
{
    const DedupEngine::GroupID groupId(_streamId, bukId);
    _createInitialReader(pc, groupId);
    std::optional<BucketMetaResult> answer = _reader->read(pc, bukId);
    while (!answer) {
        if (_currentIndex >= _readerCreators.size()) {
            ORVIK_THROW(orvik::exception::Exception, "The creators is exhausted for group[%s]",
                        groupId.getRelPath().c_str());
        }
        _createReader(pc, groupId, _currentIndex++);
        answer = _reader->read(pc, bukId);
    }
    return answer;
}

DedupEngine::GroupID SuspendMetaReaderChain::getGroupId() const
{
    if (!_reader) {
        ORVIK_THROW(orvik::exception::Exception, "Reader is null");
    }
    return _reader->getGroupId();
}

void SuspendMetaReaderChain::_createInitialReader(const DedupEngine::PoolControl& pc,
                                                  const DedupEngine::GroupID& groupId)
{
    if (_reader && _reader->getGroupId() == groupId) {
        return;
    }
    _currentIndex = 1;
    _createReader(pc, groupId, 0);
}

void SuspendMetaReaderChain::_createReader(const DedupEngine::PoolControl& pc, const DedupEngine::GroupID& groupId,
                                           size_t index)
{
    _reader = _readerCreators[index](pc, _ioHelper, groupId);
    if (!_reader) {
        ORVIK_THROW(orvik::exception::Exception, "Reader is null for group[%s]", groupId.getRelPath().c_str());
    }
}

std::vector<SuspendMetaReaderCreator> reader_factory()
{
    return {[](const DedupEngine::PoolControl&, const std::shared_ptr<DedupEngine::IoHelper>& ioHelper,
               const DedupEngine::GroupID& groupId) -> std::unique_ptr<SuspendMetaReader> {
        return std::make_unique<CloudMetaRead>(ioHelper, groupId);
    }};
}

} // namespace DedupAgent
