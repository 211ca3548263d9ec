#include "repository/composition_recover.h"

#include <fcntl.h>

#include <cinttypes>
#include <memory>
#include <string>

#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/record_head.h"
#include "repository/server_repository.h"
#include "util/redundancy.h"
#include "util/util.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/composition_file.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

std::shared_ptr<IoHelper> localIoHelper()
{
    return IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                             IoHelper::Mode::Default);
}

// The header's major, refusing the older layout.
CompMajor readMajor(CompositionFile& file, OpenAction action)
{
    file.setCurOffset(0, 0);
    const CompMajor major = CompositionHeader(file.getHeaderFd(), action).getMajor();
    if (major == CompMajor::Basic) {
        ORVIK_THROW(engine_error::NotSupportOlderVersion, "Older format not support[%s][%u]", file.getPath().c_str(),
                    0u);
    }
    return major;
}

RedunReadFn readerOf(CompositionFile& file)
{
    return [&file](char* buf, size_t length, uint64_t offset) {
        file.setCurOffset(offset, 0);
        file.read(buf, length);
        return length;
    };
}

// The decimal number at the start of `name`, if it has one that fits.
bool leadingNumber(const std::string& name, uint64_t& number)
{
    const std::string digits = name.substr(0, name.find_first_not_of("0123456789"));
    if (digits.empty() || digits.size() > 20) {
        return false;
    }
    try {
        number = orvik::fmt::to_uint64(digits);
    } catch (const orvik::exception::Exception&) {
        return false;
    }
    return true;
}

} // namespace

std::pair<uint64_t, uint32_t> recoverComposition(const orvik::Path& comPath, uint8_t streamID, uint64_t sessionID,
                                                 uint64_t offset)
{
    CompositionFile file(comPath, streamID, sessionID, localIoHelper());
    const CompMajor major = readMajor(file, OpenAction::Write);
    const RecordHead head(major, offset, file, 0);
    if (!head.hasRedundancy()) {
        ORVIK_THROW(engine_error::NotSupportOlderVersion, "Older format not support[%s]", file.getPath().c_str());
    }
    if (major != CompMajor::Advance) {
        ORVIK_THROW(engine_error::DedupException, "Invalid major [%u]", static_cast<unsigned>(major));
    }
    const uint64_t dataOff = offset + COMP_HEAD_LENGTH;
    const uint64_t dataSize = COMP_MAP_LENGTH * head.getMapNum();
    const RedunReadFn read = readerOf(file);
    const RecoverPatch patch = dataRecover(dataSize, head.getMapCrc(), read, dataOff, read,
                                           dataOff + dataSize + head.getAttrLeng(), file.getPath());
    if (patch.length == 0) {
        return {0, 0};
    }
    const uint64_t patchOff = dataOff + patch.offset;
    CompositionFile writer(comPath, streamID, sessionID, O_WRONLY, offset, orvik::Path());
    writer.setCurOffset(patchOff, O_WRONLY);
    writer.write(patch.pData.get(), patch.length, O_WRONLY);
    return {patchOff, patch.length};
}

std::set<CompAddrID> traverseComposition(const orvik::Path& compPath)
{
    std::set<CompAddrID> compositions;
    orvik::ScopedDir dir(compPath);
    for (const char* entry = dir.read(); entry != nullptr; entry = dir.read()) {
        if (!isNumber(entry)) {
            continue;
        }
        uint64_t stream = 0;
        if (!leadingNumber(entry, stream) || stream > UINT8_MAX) {
            continue;
        }
        traverse_composition(static_cast<uint8_t>(stream), orvik::Path(compPath).join(entry), compositions);
    }
    return compositions;
}

void traverse_composition(uint8_t streamID, const orvik::Path& compDir, std::set<CompAddrID>& compSet)
{
    std::unique_ptr<orvik::ScopedDir> dir;
    try {
        dir = std::make_unique<orvik::ScopedDir>(compDir);
    } catch (const orvik::exception::NotDir&) {
        ORVIK_LOG_WARNING("Invalid file[%s] in Pool", compDir.c_str());
        return;
    }
    for (const char* entry = dir->read(); entry != nullptr; entry = dir->read()) {
        const std::string name(entry);
        uint64_t sessID = 0;
        if (name.ends_with(COM_SUFFIX)) {
            if (leadingNumber(name, sessID)) {
                compSet.insert({streamID, sessID});
            }
        } else if (isNumber(entry)) {
            traverse_composition(streamID, orvik::Path(compDir).join(name), compSet);
        }
    }
}

std::pair<uint64_t, uint64_t> CompositionUtility::GetSubFileIdRange(CompositionFile& file, uint64_t compHeadOffset)
{
    const CompMajor major = readMajor(file, OpenAction::Read);
    const RecordHead head(major, compHeadOffset, file, 0);
    const uint64_t end = compHeadOffset + COMP_HEAD_LENGTH + get_comp_content_length(major, head);
    return {compSubFileOf(compHeadOffset, false), compLastSubFileOf(end)};
}

std::pair<uint64_t, uint64_t> CompositionUtility::ListCompositionFiles(const orvik::Path& comPath, uint8_t streamID,
                                                                       uint64_t sessionID, uint64_t compHeadOffset)
{
    CompositionFile file(comPath, streamID, sessionID, localIoHelper());
    return GetSubFileIdRange(file, compHeadOffset);
}

std::pair<uint64_t, uint64_t>
CompositionUtility::EnsureLocalCompositionFiles(const orvik::AuthInfo& authInfo,
                                                const orvik::DedupResourceContext& context,
                                                const ServerRepository& serverRepo, const CompAddress& compAddress)
{
    const std::shared_ptr<IoHelper> ioHelper =
        IoHelper::factory(authInfo, serverRepo.getRootPath(), IoHelper::Mode::Persistent, context);
    const orvik::Path compPath = serverRepo.getCompositionPath();
    CompositionFile file(compPath, compAddress.streamID, compAddress.sessionID, ioHelper);
    const auto range = GetSubFileIdRange(file, compAddress.offset);
    for (uint64_t id = range.first; id <= range.second; ++id) {
        CompositionFile fetch(compPath, compAddress.streamID, compAddress.sessionID, ioHelper);
        ORVIK_LOG_INFO("Ensure CompositionFile with path [%s]", fetch.getPath().c_str());
        fetch._open(id, 0);
    }
    return range;
}

} // namespace DedupEngine
