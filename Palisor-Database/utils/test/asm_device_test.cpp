#include <kst-utils/device.h>

#include <agent-backup-utils/utils/exception.h>

#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace ex = agentbackuputils::exception;
using palisor::testing::readFile;
using palisor::testing::TempDir;
using palisor::testing::writeFile;

namespace {

constexpr size_t kImageSize = 1 << 20;

// XOR of the block's 128 little-endian words; a valid ASM header block folds to zero.
uint32_t foldedBlock(const std::string& block)
{
    uint32_t folded = 0;
    for (size_t at = 0; at < 512; at += 4) {
        folded ^= uint32_t(uint8_t(block[at])) | uint32_t(uint8_t(block[at + 1])) << 8 |
                  uint32_t(uint8_t(block[at + 2])) << 16 | uint32_t(uint8_t(block[at + 3])) << 24;
    }
    return folded;
}

// A 1 MiB disk image whose header carries the magic, the names and a checksum that makes the block fold to zero.
std::string labelledImage(const TempDir& dir, const std::string& disk, const std::string& group)
{
    std::string image(kImageSize, '\0');
    std::mt19937 random(7);
    for (char& byte : image) {
        byte = static_cast<char>(random());
    }
    std::memcpy(&image[32], "ORCLDISK", 8);
    std::memset(&image[40], 0, 24);
    std::memcpy(&image[40], disk.data(), disk.size());
    std::memset(&image[104], 0, 32);
    std::memcpy(&image[104], group.data(), group.size());
    std::memset(&image[12], 0, 4);
    const uint32_t checksum = foldedBlock(image);
    for (int i = 0; i < 4; ++i) {
        image[12 + i] = static_cast<char>(checksum >> (8 * i));
    }
    const std::string path = dir / "disk.img";
    writeFile(path, image);
    return path;
}

} // namespace

TEST(ASMDevice, RenameChangesOnlyTheNameAndChecksumAndKeepsTheBlockValid)
{
    TempDir dir;
    const std::string path = labelledImage(dir, "DATA_0000", "DATA");
    const std::string before = readFile(path);
    ASSERT_EQ(foldedBlock(before), 0u);
    {
        KSTUtils::ASMDevice device(path);
        ASSERT_TRUE(static_cast<bool>(device));
        EXPECT_EQ(device.getASMDiskName(), "DATA_0000");
        EXPECT_EQ(device.getASMDGName(), "DATA");
        device.setASMDiskName("DATA_0001");
    }
    const std::string after = readFile(path);
    ASSERT_EQ(after.size(), before.size());
    for (size_t at = 0; at < after.size(); ++at) {
        const bool mayChange = (at >= 12 && at < 16) || (at >= 40 && at < 64);
        if (!mayChange) {
            ASSERT_EQ(after[at], before[at]) << "byte " << at;
        }
    }
    EXPECT_EQ(foldedBlock(after), 0u) << "the checksum still matches the block";
    EXPECT_EQ(KSTUtils::ASMDevice(path).getASMDiskName(), "DATA_0001");

    const struct {
        std::string name;
        std::string stored;
    } names[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOPQRSTUVWX"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "ABCDEFGHIJKLMNOPQRSTUVWX"},
        {"D", "D"},
    };
    for (const auto& row : names) {
        KSTUtils::ASMDevice(path).setASMDiskName(row.name);
        EXPECT_EQ(KSTUtils::ASMDevice(path).getASMDiskName(), row.stored);
        EXPECT_EQ(foldedBlock(readFile(path)), 0u) << row.name;
    }
}

TEST(ASMDevice, UnlabelledShortAndUnopenableDevices)
{
    TempDir dir;
    writeFile(dir / "zero", std::string(512, '\0'));
    KSTUtils::ASMDevice zero(dir / "zero");
    EXPECT_FALSE(static_cast<bool>(zero));
    EXPECT_TRUE(!zero);
    EXPECT_EQ(zero.getASMDiskName(), "");
    EXPECT_EQ(zero.getASMDGName(), "");

    writeFile(dir / "short",
              std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0ORCLDIS", 39));
    KSTUtils::ASMDevice shortDevice(dir / "short");
    EXPECT_FALSE(static_cast<bool>(shortDevice)) << "the missing byte reads as zero";
    char buffer[64];
    EXPECT_EQ(shortDevice.read(32, buffer, sizeof buffer), 7u);

    try {
        KSTUtils::ASMDevice missing(dir / "missing");
        ADD_FAILURE() << "a missing device must throw";
    } catch (const ex::InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "failed to open device: [" + dir / "missing" + "]");
    }
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    palisor::testing::runAsUnprivileged([&] {
        EXPECT_THROW(KSTUtils::ASMDevice(dir / "zero"), ex::InvalidArgument) << "read-only access is not enough";
    });
}
