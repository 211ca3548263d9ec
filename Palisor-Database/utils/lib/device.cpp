/*
 * Reads and writes a disk or file at byte offsets and renames an ASM disk in its header. Device
 * keeps one stream open for reading, while each write opens its own and returns only after the
 * data is synced. ASMDevice loads the header once, when it is built; the magic test and the name
 * getters use that copy, and setASMDiskName changes name and checksum in it before writing it back
 * whole.
 */
#include <kst-utils/device.h>
#include <kst-utils/strings.h>

#include <agent-backup-utils/utils/exception.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace KSTUtils {

namespace ex = agentbackuputils::exception;

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File openForUpdate(const std::string& path)
{
    // "rb+" opens only what exists and neither creates nor truncates it; the "e" keeps the
    // descriptor out of started tools.
    return File(std::fopen(path.c_str(), "rb+e"), &::fclose);
}

bool seekTo(FILE* file, uint64_t offset)
{
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Four bytes, the first the most significant.
uint32_t bigEndianWord(const unsigned char* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

uint32_t xorOfNameWords(const unsigned char* field)
{
    uint32_t folded = 0;
    for (uint32_t at = 0; at < ASM_DISK_NAME_SIZE; at += 4) {
        folded ^= bigEndianWord(field + at);
    }
    return folded;
}

std::string fieldText(const unsigned char* field, size_t size)
{
    const auto* text = reinterpret_cast<const char*>(field);
    // A name that fills the whole field has no terminating zero, so the length is bounded by the
    // field.
    return std::string(text, ::strnlen(text, size));
}

} // namespace

Device::Device(const std::string& path) : _path(path), _file(openForUpdate(path))
{
    if (!_file) {
        throw ex::InvalidArgument("failed to open device: [%s]", path.c_str());
    }
}

Device::~Device() = default;

const std::string& Device::getPath() const
{
    return _path;
}

bool Device::isOpen() const
{
    return _file != nullptr;
}

uint32_t Device::read(uint64_t offset, void* buffer, uint32_t length)
{
    if (!seekTo(_file.get(), offset)) {
        throw ex::InternalError("failed to seek offset: [%llu], error: %s", static_cast<unsigned long long>(offset),
                                std::strerror(errno));
    }
    const size_t count = std::fread(buffer, 1, length, _file.get());
    // A short count at end of file is no error and is returned as it is. After a real error the
    // flag is cleared, or the next read would report it again.
    if (std::ferror(_file.get())) {
        std::clearerr(_file.get());
        throw ex::InternalError("failed to read disk,  offset: [%llu], length: [%llu]",
                                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    }
    return static_cast<uint32_t>(count);
}

uint32_t Device::write(uint64_t offset, const void* data, uint32_t length)
{
    const File file = openForUpdate(_path);
    if (!file) {
        throw ex::InternalError("failed to create file: [%s]", _path.c_str());
    }
    if (!seekTo(file.get(), offset)) {
        throw ex::InternalError("failed to seek offset: [%llu]", static_cast<unsigned long long>(offset));
    }
    const size_t written = std::fwrite(data, 1, length, file.get());
    if (written != length) {
        throw ex::InternalError("failed to write disk, offset: [%llu], length: [%llu]",
                                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    }
    // fwrite may leave the data in the stream's buffer, and fsync sees only what the kernel has.
    // The flush therefore has to come first.
    if (std::fflush(file.get()) != 0) {
        throw ex::InternalError("failed to write disk, offset: [%llu], length: [%llu]",
                                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    }
    const int fd = ::fileno(file.get());
    if (fd < 0) {
        throw ex::InternalError("failed to get file descriptor for fsync");
    }
    if (::fsync(fd) != 0) {
        throw ex::InternalError("failed to sync file to disk (Linux)");
    }
    return static_cast<uint32_t>(written);
}

ASMDevice::ASMDevice(const std::string& path) : Device(path)
{
    read(0, _header, ASM_HEADER_SIZE);
}

ASMDevice::operator bool() const
{
    return isOpen() && std::memcmp(_header + MAGIC_OFFSET, ASM_MAGIC, sizeof ASM_MAGIC - 1) == 0;
}

bool ASMDevice::operator!() const
{
    return !static_cast<bool>(*this);
}

std::string ASMDevice::getASMDiskName() const
{
    return fieldText(_header + ASM_DISK_NAME_OFFSET, ASM_DISK_NAME_SIZE);
}

std::string ASMDevice::getASMDGName() const
{
    return fieldText(_header + ASM_DG_NAME_OFFSET, ASM_DG_NAME_SIZE);
}

void ASMDevice::setASMDiskName(const std::string& name)
{
    // Zero-filled, so a shorter name leaves none of the old one behind; a longer name is cut to
    // the field size.
    unsigned char field[ASM_DISK_NAME_SIZE] = {};
    std::memcpy(field, name.data(), std::min<size_t>(name.size(), ASM_DISK_NAME_SIZE));

    uint32_t stored = 0;
    std::memcpy(&stored, _header + ASM_CHECKSUM_OFFSET, sizeof stored);
    uint32_t checksum = byteReverse(stored);
    // XOR undoes itself, so folding in the old name removes it and folding in the new one adds it,
    // with no need to sum the whole header: 0x0F with old 0x03 and new 0x05 gives 0x0C, then 0x09.
    // This must run while _header still holds the old name.
    checksum ^= xorOfNameWords(_header + ASM_DISK_NAME_OFFSET);
    checksum ^= xorOfNameWords(field);
    stored = byteReverse(checksum);

    std::memcpy(_header + ASM_DISK_NAME_OFFSET, field, sizeof field);
    std::memcpy(_header + ASM_CHECKSUM_OFFSET, &stored, sizeof stored);
    write(0, _header, ASM_HEADER_SIZE);
}

} // namespace KSTUtils
