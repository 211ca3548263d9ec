#include "zelmdedup-agent/util/custom_logger.h"

#include <chrono>
#include <list>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-agent/util/agent_logger.h"

// A caller-prefixed line into the changed-block log.
#define CBT_LOG_INFO(format, ...)                                                                                      \
    ::Logger::LogMsg(::DedupAgent::CbtLoggerName, ::Logger::L_INFO, ::Logger::DEFAULT_COMPONENT,                       \
                     "[INFO][%s:%d](%u,%lu)%s " format, ::orvik::detail::sourceBaseName(__FILE__), __LINE__,           \
                     static_cast<unsigned>(::getpid()), static_cast<unsigned long>(::pthread_self()),                  \
                     ::orvik::getLogTrace().c_str() __VA_OPT__(, ) __VA_ARGS__)

namespace DedupAgent::CustomLog {
namespace {

constexpr size_t RunsPerLine = 60;

const char* dataTypeText(DedupEngine::DataType type)
{
    switch (type) {
    case DedupEngine::Data:
        return "DATA";
    case DedupEngine::Zero:
        return "ZERO";
    case DedupEngine::Hole:
        return "HOLE";
    }
    return "unknown";
}

} // namespace

struct WriteBuffer {
    struct CBT {
        uint64_t offset = 0;
        uint64_t len = 0;
        DedupEngine::DataType type = DedupEngine::Data;
        orvik::ChargeInfo::Type chargeType = orvik::ChargeInfo::None;

        uint64_t endOffset() const { return offset + len; }
    };

    CBT notMerge;
    std::list<CBT> cbts;
};

class Write::impl {
public:
    void log(uint64_t srcFileOffset, uint64_t dataLen, DedupEngine::DataType dataType,
             orvik::ChargeInfo::Type chargeType)
    {
        WriteBuffer::CBT& current = _buf.notMerge;
        if (current.len != 0) {
            if (srcFileOffset < current.endOffset()) {
                ORVIK_THROW(orvik::exception::Exception, "Invalid offset [%ld], len[%ld], current offset [%ld].",
                            static_cast<long>(current.offset), static_cast<long>(current.len),
                            static_cast<long>(srcFileOffset));
            }
            if (srcFileOffset == current.endOffset() && dataType == current.type && chargeType == current.chargeType) {
                current.len += dataLen;
                return;
            }
            _buf.cbts.push_back(current);
            if (_buf.cbts.size() >= RunsPerLine) {
                _doLogWrite(false);
            }
        }
        current = {srcFileOffset, dataLen, dataType, chargeType};
    }

    void _doLogWrite(bool isFlushLog)
    {
        if (isFlushLog && _buf.notMerge.len != 0) {
            _buf.cbts.push_back(_buf.notMerge);
            _buf.notMerge.len = 0;
        }
        if (_buf.cbts.empty()) {
            return;
        }
        std::string text;
        for (const auto& run : _buf.cbts) {
            text += "(" + std::to_string(run.offset) + "," + std::to_string(run.len) + "," + dataTypeText(run.type) +
                    "," + orvik::ChargeInfo::strType(run.chargeType) + "),";
        }
        CBT_LOG_INFO("Write CBT: [%s]", text.c_str());
        _buf.cbts.clear();
    }

private:
    WriteBuffer _buf;
};

Write::Write() : _pImpl(std::make_unique<impl>()) {}

Write::~Write()
{
    _pImpl->_doLogWrite(true);
}

void Write::log(uint64_t srcFileOffset, uint64_t dataLen, DedupEngine::DataType dataType,
                orvik::ChargeInfo::Type chargeType)
{
    _pImpl->log(srcFileOffset, dataLen, dataType, chargeType);
}

void Write::flush()
{
    _pImpl->_doLogWrite(true);
}

class Read::impl {
public:
    void logRequest(uint64_t offset, uint64_t len)
    {
        if (_reqLen != 0) {
            ORVIK_LOG_ERROR("No response for previous READ request: offset[%lu], len[%lu]",
                            static_cast<unsigned long>(_reqOffset), static_cast<unsigned long>(_reqLen));
            closeRequest();
        }
        _reqOffset = offset;
        _reqLen = len;
        _reqTime = std::chrono::steady_clock::now();
    }

    void logResponse(const std::string& response)
    {
        _response = response;
        if (_reqLen != 0) {
            closeRequest();
        }
    }

    void flush()
    {
        if (_reqLen != 0) {
            closeRequest();
        }
    }

private:
    void closeRequest()
    {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _reqTime);
        CBT_LOG_INFO("Read request: [%lu, %lu], response[%s], elapse [%ld] milliseconds",
                     static_cast<unsigned long>(_reqOffset), static_cast<unsigned long>(_reqLen), _response.c_str(),
                     static_cast<long>(elapsed.count()));
        _reqOffset = 0;
        _reqLen = 0;
        _response.clear();
    }

    uint64_t _reqOffset = 0;
    uint64_t _reqLen = 0;
    std::chrono::steady_clock::time_point _reqTime;
    std::string _response;
};

Read::Read() : _pImpl(std::make_unique<impl>()) {}

Read::~Read()
{
    _pImpl->flush();
}

void Read::logRequest(uint64_t offset, uint64_t len)
{
    _pImpl->logRequest(offset, len);
}

void Read::logResponse(const std::string& response)
{
    _pImpl->logResponse(response);
}

void Read::flush()
{
    _pImpl->flush();
}

} // namespace DedupAgent::CustomLog
