#include "zelmdedup-agent/util/disk_usage.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"

namespace DedupAgent {
namespace {

constexpr uint64_t CounterThreshold = 1073741824;
constexpr const char* DefaultNoSpaceThreshold = "1073741824";
constexpr const char* NoSpaceThresholdEnv = "ORVIK_NO_SPACE_THRESHOLD";

// A failed query never trips the guard.
uint64_t availableSpace(const orvik::Path& root)
{
    std::error_code error;
    const auto info = std::filesystem::space(root.str(), error);
    return error ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(info.available);
}

} // namespace

class DiskUsage::impl {
public:
    explicit impl(const orvik::Path& root) : _rootPath(root)
    {
        const char* text = std::getenv(NoSpaceThresholdEnv);
        _noSpaceThreshold = std::stoull(text != nullptr ? text : DefaultNoSpaceThreshold);
        _initialAvailableSpace = availableSpace(_rootPath);
        ORVIK_LOG_INFO("_initialAvailableSpace[%ld], _noSpaceThreshold[%ld].",
                       static_cast<long>(_initialAvailableSpace), static_cast<long>(_noSpaceThreshold));
    }

    void update(uint64_t writtenSize, DedupEngine::DataType dataType)
    {
        if (dataType == DedupEngine::Data) {
            _writtenDataSize += writtenSize;
            _counter += writtenSize;
        }
        if (_counter >= CounterThreshold) {
            check();
        }
    }

    void check()
    {
        const uint64_t available = availableSpace(_rootPath);
        if (available >= _noSpaceThreshold) {
            _counter = 0;
            return;
        }
        ORVIK_LOG_ERROR("disk no enough space. Initial available space [%lu], current available space [%lu], backup "
                        "written size [%ld], no space threshold[%ld].",
                        static_cast<unsigned long>(_initialAvailableSpace), static_cast<unsigned long>(available),
                        static_cast<long>(_writtenDataSize), static_cast<long>(_noSpaceThreshold));
        logObserved();
        ORVIK_THROW(orvik::exception::NoSpace,
                    "disk no enough space. Initial available space [%lu], current available space [%lu], backup "
                    "written size [%ld], no space threshold[%ld].",
                    static_cast<unsigned long>(_initialAvailableSpace), static_cast<unsigned long>(available),
                    static_cast<long>(_writtenDataSize), static_cast<long>(_noSpaceThreshold));
    }

    void logObserved() const
    {
        if (_observePaths.empty()) {
            return;
        }
        ORVIK_LOG_INFO("Disk usage observation:");
        for (const auto& path : _observePaths) {
            try {
                const uint64_t bytes = orvik::os::du(path);
                ORVIK_LOG_INFO("---%s: %lu", path.c_str(), static_cast<unsigned long>(bytes));
            } catch (const std::exception&) {
                // Only what could be measured is shown.
            }
        }
    }

    orvik::Path _rootPath;
    uint64_t _initialAvailableSpace = 0;
    uint64_t _writtenDataSize = 0;
    uint64_t _counter = 0;
    uint64_t _noSpaceThreshold = 0;
    std::list<orvik::Path> _observePaths;
};

DiskUsage::DiskUsage(const orvik::Path& root) : _pImpl(std::make_unique<impl>(root)) {}

DiskUsage::~DiskUsage() = default;

void DiskUsage::setObservePaths(const std::list<orvik::Path>& paths)
{
    _pImpl->_observePaths = paths;
}

void DiskUsage::updateAndCheckAvailableSpace(uint64_t writtenSize, DedupEngine::DataType dataType)
{
    _pImpl->update(writtenSize, dataType);
}

void DiskUsage::checkAvailableSpace() const
{
    _pImpl->check();
}

void DiskUsage::logObservePathsDiskUsage() const
{
    _pImpl->logObserved();
}

} // namespace DedupAgent
