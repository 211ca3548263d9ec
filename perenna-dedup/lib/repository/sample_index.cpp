#include "zelmdedup-engine/repository/sample_index.h"

#include <memory>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/repository/record_write.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

constexpr const char* SampleFileName = "sample.index";
constexpr uint32_t InitialSampleRate = 16;
// Derived from backed-up data.
constexpr mode_t SampleFileMode = 0600;

} // namespace

SampleIndexHeader::SampleIndexHeader()
    : RecordHeader(SAMPLE_MAGIC, SampleIndexVersion::MAJOR, SampleIndexVersion::MINOR)
{}

SampleIndexHeader::SampleIndexHeader(const orvik::ScopedFd& fd, OpenAction action)
    : RecordHeader(fd, SAMPLE_MAGIC, SampleIndexVersion(), action)
{}

void SampleIndexHeader::setExtentIdxUpdated(bool updated)
{
    const uint32_t status = _getField<uint32_t>(OFF_STATUS);
    _setField(OFF_STATUS, updated ? status | SUPPORT_EXTIDX_BIT : status & ~SUPPORT_EXTIDX_BIT);
}

orvik::Path getSamplePath(const orvik::Path& repoPath)
{
    return orvik::Path(repoPath).join(SampleFileName);
}

void SampleIndex::create(const orvik::Path& repoPath)
{
    auto header = std::make_unique<SampleIndexHeader>();
    header->setSampleRate(InitialSampleRate);
    header->setRecOffset(0);
    header->setExtentIdxUpdated(true);
    RecordWriteAdv writer(getSamplePath(repoPath), std::move(header), SampleIndexHeader::REDUNDANCY_COVERAGE,
                          SampleFileMode);
    const uint64_t count = writer.flush(false);
    if (count != 0) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid sample index record count[%lu]", count);
    }
}

} // namespace DedupEngine
