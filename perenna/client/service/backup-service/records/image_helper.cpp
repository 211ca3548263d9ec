#include "records/image_helper.h"

#include <Volume-Info-Manager/object-identifier.h>

#include <stdexcept>

#include "orvik/logger.h"

namespace ImageHelper {

namespace {

bool parse(const std::string& name, ImageNameInfo& info)
{
    if (!parseWinObjectPath(name, info)) {
        ORVIK_LOG_ERROR("parse image name: '%s' fail", name.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string getImageUuid(const std::string& name)
{
    ImageNameInfo info;
    return parse(name, info) ? getWinImageUuid(info) : std::string();
}

int32_t getImageSequence(const std::string& name)
{
    ImageNameInfo info;
    if (!parse(name, info)) {
        return -1;
    }
    if (info.image_seq.empty()) {
        return 0;
    }
    try {
        return std::stoi(info.image_seq);
    } catch (const std::logic_error&) {
        ORVIK_LOG_ERROR("stoi invalid '%s'", info.image_seq.c_str());
        return -1;
    }
}

std::string getImageName(const std::string& name)
{
    ImageNameInfo info;
    return parse(name, info) ? getWinImageName(info) : name;
}

std::string getDeviceIdentifier(const std::string& name)
{
    ImageNameInfo info;
    if (!parse(name, info)) {
        return {};
    }
    if (info.data_uuid.empty()) {
        ORVIK_LOG_ERROR("fail to get device identifier from '%s'", name.c_str());
        return {};
    }
    return info.data_uuid;
}

std::string replaceImageSequence(const std::string& name, int32_t sequence)
{
    ImageNameInfo info;
    if (!parse(name, info)) {
        return name;
    }
    info.image_seq = sequence >= 1 ? std::to_string(sequence) : std::string();
    std::string result = getWinImageName(info);
    if (!info.main_account_id.empty()) {
        result = info.main_account_id + "/" + info.device_identifier + "/" + info.data_uuid + "/" + result;
    }
    return result;
}

} // namespace ImageHelper
