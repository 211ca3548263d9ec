// Disk images labelled as ASM disks, and what their header block says.
#pragma once

#include <cstdint>
#include <string>

namespace palisor::testing {

// A 64 KiB image of random bytes whose header block carries the ASM label, the disk and group names and a checksum
// that makes the block fold to zero.
void writeAsmDiskImage(const std::string& path, const std::string& disk, const std::string& group);

// XOR of the header block's 128 little-endian words: zero for a valid header.
uint32_t asmHeaderFold(const std::string& image);
std::string asmDiskName(const std::string& image);
std::string asmGroupName(const std::string& image);

} // namespace palisor::testing
