// Splits block-device paths into a disk name and a partition number.
#pragma once

#include <cstdint>
#include <string>

namespace agentbackuputils {

// Kinds of block-device names that the system can split into a disk name and a partition number.
enum class BlockDeviceType : int32_t {
    NONE = 0,
    HD_SD = 1,
    NVME = 2,
    MD = 3,
};

// The disk name, partition number and name kind of a device path such as /dev/nvme0n1p2.
class BlockDeviceParser {
public:
    explicit BlockDeviceParser(const std::string& device_path);

    // A known kind without a partition number.
    bool isDisk() const;
    // The whole-disk device name without "/dev/"; empty for kind NONE.
    const std::string& getImgName() const;
    std::string getImgPath() const;
    int getPartitionNum() const;
    BlockDeviceType getDeviceType() const;
    std::string getDevicePath() const;

private:
    void parsePath(const std::string& device_path);
    static BlockDeviceType parseType(const std::string& device_name);

    std::string m_img_name;
    int32_t m_partition_num = -1;
    BlockDeviceType m_device_type = BlockDeviceType::NONE;
};

// Builds a device path back from a disk name, a partition number (-1 for none) and a kind.
class BlockDeviceAssembler {
public:
    BlockDeviceAssembler(std::string img_name, int partition_num, BlockDeviceType device_type);

    std::string getDevicePath() const;

private:
    std::string m_img_name;
    int32_t m_partition_num;
    BlockDeviceType m_device_type;
};

} // namespace agentbackuputils
