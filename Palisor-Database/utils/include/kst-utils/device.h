// Positioned reads and writes of a disk or image, and the layout of an ASM disk header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace KSTUtils {

// A block device or image file opened for positioned reads; every write is synced before it returns.
class Device {
public:
    // InvalidArgument "failed to open device: [%s]" when it cannot be opened for reading and writing.
    explicit Device(const std::string& path);
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& getPath() const;
    // Fewer than `length` bytes only at the end of the device.
    uint32_t read(uint64_t offset, void* buffer, uint32_t length);
    uint32_t write(uint64_t offset, const void* data, uint32_t length);

protected:
    bool isOpen() const;

private:
    std::string _path;
    std::unique_ptr<FILE, int (*)(FILE*)> _file;
};

inline constexpr uint32_t ASM_HEADER_SIZE = 512;
inline constexpr uint32_t ASM_CHECKSUM_OFFSET = 12;
inline constexpr uint32_t MAGIC_OFFSET = 32;
inline constexpr char ASM_MAGIC[] = "ORCLDISK";
inline constexpr uint32_t ASM_DISK_NAME_OFFSET = 40;
inline constexpr uint32_t ASM_DISK_NAME_SIZE = 24;
inline constexpr uint32_t ASM_DG_NAME_OFFSET = 104;
inline constexpr uint32_t ASM_DG_NAME_SIZE = 32;

// The identity fields of an ASM disk's header block.
class ASMDevice : public Device {
public:
    explicit ASMDevice(const std::string& path);

    // Open and labelled with the ASM magic.
    explicit operator bool() const;
    bool operator!() const;
    std::string getASMDiskName() const;
    std::string getASMDGName() const;
    // Renames the disk (cut to 24 bytes), keeping the header's checksum valid, and writes the header back.
    void setASMDiskName(const std::string& name);

private:
    unsigned char _header[ASM_HEADER_SIZE] = {};
};

} // namespace KSTUtils
