#include "zelmdedup-agent/backup/read_helper.h"

#include <cstring>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"

namespace DedupAgent {

struct ReadHelper::impl {
    impl(uint64_t endOffset, const DedupEngine::CBTList& cbtlist, uint32_t dataSize)
        : _endOff(endOffset), _cbtlist(cbtlist), _dataSize(dataSize)
    {}

    const uint64_t _endOff;
    DedupEngine::CBTList::const_iterator _readIt;
    uint32_t _dataOff = 0;
    const DedupEngine::CBTList _cbtlist;
    std::unique_ptr<char[]> _data;
    const uint32_t _dataSize;
};

ReadHelper::ReadHelper(uint64_t endOffset, const DedupEngine::CBTList& cbtlist, const char* data, uint32_t dataSize)
    : _pImpl(std::make_unique<impl>(endOffset, cbtlist, dataSize))
{
    _pImpl->_readIt = _pImpl->_cbtlist.begin();
    if (cbtlist.empty()) {
        if (dataSize != 0) {
            ORVIK_THROW(orvik::exception::Exception, "no data should return ==> dataSize[%u].", dataSize);
        }
        return;
    }
    if (dataSize != 0) {
        if (data == nullptr) {
            ORVIK_THROW(orvik::exception::Exception, "dataSize[%u] > 0 but no data provided.", dataSize);
        }
        _pImpl->_data = std::make_unique<char[]>(dataSize);
        std::memcpy(_pImpl->_data.get(), data, dataSize);
    }
}

ReadHelper::~ReadHelper() = default;

std::tuple<bool, DedupEngine::CBT, const char*> ReadHelper::read()
{
    impl& s = *_pImpl;
    if (s._readIt == s._cbtlist.end()) {
        return {true, DedupEngine::CBT{}, nullptr};
    }
    const DedupEngine::CBT& cbt = *s._readIt;
    const char* bytes = nullptr;
    if (!cbt.isZero) {
        if (!s._data) {
            ORVIK_THROW(orvik::exception::Exception, "no data provided.  cbt[%s], _dataOff[%u], _dataSize[%u].",
                        cbt.str().c_str(), s._dataOff, s._dataSize);
        }
        if (uint64_t{s._dataOff} + cbt.len > s._dataSize) {
            ORVIK_THROW(orvik::exception::Exception,
                        "invalid cbt len or data size.  cbt offset[%lu], cbt len[%lu], _dataOff[%u], _dataSize[%u].",
                        static_cast<unsigned long>(cbt.offset), static_cast<unsigned long>(cbt.len), s._dataOff,
                        s._dataSize);
        }
        bytes = s._data.get() + s._dataOff;
        s._dataOff += static_cast<uint32_t>(cbt.len);
    }
    ++s._readIt;
    return {false, cbt, bytes};
}

uint64_t ReadHelper::endOffset() const
{
    return _pImpl->_endOff;
}

} // namespace DedupAgent
