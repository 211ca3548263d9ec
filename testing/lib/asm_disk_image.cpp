/*
 * Writes a disk image with a marker, two names and a checksum in its header, and reads the names
 * back. The checksum goes in last, since it covers the whole 512-byte header.
 */
#include "palisor/testing/asm_disk_image.h"

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace palisor::testing {

uint32_t asmHeaderFold(const std::string& image)
{
    uint32_t folded = 0;
    for (size_t at = 0; at + 4 <= 512 && at + 4 <= image.size(); at += 4) {
        folded ^= uint32_t(uint8_t(image[at])) | uint32_t(uint8_t(image[at + 1])) << 8 |
                  uint32_t(uint8_t(image[at + 2])) << 16 | uint32_t(uint8_t(image[at + 3])) << 24;
    }
    return folded;
}

std::string asmDiskName(const std::string& image)
{
    // A name that fills all 24 bytes has no terminator, so the field width caps the length.
    return std::string(image.data() + 40, ::strnlen(image.data() + 40, 24));
}

std::string asmGroupName(const std::string& image)
{
    return std::string(image.data() + 104, ::strnlen(image.data() + 104, 32));
}

void writeAsmDiskImage(const std::string& path, const std::string& disk, const std::string& group)
{
    std::string image(64 * 1024, '\0');
    std::mt19937 random(11);
    for (char& byte : image) {
        byte = static_cast<char>(random());
    }
    std::memcpy(&image[32], "ORCLDISK", 8);
    std::memset(&image[40], 0, 24);
    std::memcpy(&image[40], disk.data(), disk.size());
    std::memset(&image[104], 0, 32);
    std::memcpy(&image[104], group.data(), group.size());
    // The checksum word must be zero while the fold runs. Stored there, the result cancels itself:
    // a fold of 0x12345678 is written as 78 56 34 12, and folding the finished header gives 0.
    std::memset(&image[12], 0, 4);
    const uint32_t checksum = asmHeaderFold(image);
    for (int i = 0; i < 4; ++i) {
        image[12 + i] = static_cast<char>(checksum >> (8 * i));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.write(image.data(), static_cast<std::streamsize>(image.size())).flush()) {
        throw std::runtime_error("cannot write disk image " + path);
    }
}

} // namespace palisor::testing
