#include <agent-backup-utils/platform/linux/block-device-name.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace agentbackuputils {

namespace {

const std::string kDevPrefix = "/dev/";

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The value of the decimal digits at the start of `text`; 0 when it does not start with one.
// Saturates instead of overflowing on absurdly long digit runs.
int32_t leadingNumber(const std::string& text)
{
    int64_t value = 0;
    for (const char c : text) {
        if (!isDigit(c)) {
            break;
        }
        value = std::min<int64_t>(value * 10 + (c - '0'), std::numeric_limits<int32_t>::max());
    }
    return static_cast<int32_t>(value);
}

std::string assembleDevicePath(const std::string& img_name, int32_t partition_num, BlockDeviceType device_type)
{
    std::string name;
    switch (device_type) {
    case BlockDeviceType::HD_SD:
        name = partition_num == -1 ? img_name : img_name + std::to_string(partition_num);
        break;
    case BlockDeviceType::NVME:
    case BlockDeviceType::MD:
        name = partition_num == -1 ? img_name : img_name + "p" + std::to_string(partition_num);
        break;
    case BlockDeviceType::NONE:
        break;
    }
    return kDevPrefix + name;
}

} // namespace

BlockDeviceParser::BlockDeviceParser(const std::string& device_path)
{
    parsePath(device_path);
}

bool BlockDeviceParser::isDisk() const
{
    return m_device_type != BlockDeviceType::NONE && m_partition_num == -1;
}

const std::string& BlockDeviceParser::getImgName() const
{
    return m_img_name;
}

std::string BlockDeviceParser::getImgPath() const
{
    return kDevPrefix + m_img_name;
}

int BlockDeviceParser::getPartitionNum() const
{
    return m_partition_num;
}

BlockDeviceType BlockDeviceParser::getDeviceType() const
{
    return m_device_type;
}

std::string BlockDeviceParser::getDevicePath() const
{
    return assembleDevicePath(m_img_name, m_partition_num, m_device_type);
}

BlockDeviceType BlockDeviceParser::parseType(const std::string& device_name)
{
    if (startsWith(device_name, "nvme")) {
        return BlockDeviceType::NVME;
    }
    if (startsWith(device_name, "md")) {
        return BlockDeviceType::MD;
    }
    for (const char* prefix : {"sd", "hd", "vd", "xvd"}) {
        if (startsWith(device_name, prefix)) {
            return BlockDeviceType::HD_SD;
        }
    }
    return BlockDeviceType::NONE;
}

void BlockDeviceParser::parsePath(const std::string& device_path)
{
    const std::string name = startsWith(device_path, kDevPrefix) ? device_path.substr(kDevPrefix.size()) : device_path;
    m_device_type = parseType(name);
    m_img_name.clear();
    m_partition_num = -1;

    switch (m_device_type) {
    case BlockDeviceType::NVME:
    case BlockDeviceType::MD: {
        const auto p = name.find('p');
        m_img_name = name.substr(0, p);
        if (p != std::string::npos && p + 1 < name.size()) {
            m_partition_num = leadingNumber(name.substr(p + 1));
        }
        break;
    }
    case BlockDeviceType::HD_SD: {
        size_t digit = 0;
        while (digit < name.size() && !isDigit(name[digit])) {
            ++digit;
        }
        m_img_name = name.substr(0, digit);
        if (digit < name.size()) {
            m_partition_num = leadingNumber(name.substr(digit));
        }
        break;
    }
    case BlockDeviceType::NONE:
        break;
    }
}

BlockDeviceAssembler::BlockDeviceAssembler(std::string img_name, int partition_num, BlockDeviceType device_type)
    : m_img_name(std::move(img_name)), m_partition_num(partition_num), m_device_type(device_type)
{}

std::string BlockDeviceAssembler::getDevicePath() const
{
    return assembleDevicePath(m_img_name, m_partition_num, m_device_type);
}

} // namespace agentbackuputils
