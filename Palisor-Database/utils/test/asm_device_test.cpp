#include <kst-utils/device.h>

#include <agent-backup-utils/utils/exception.h>

#include <palisor/testing/asm_disk_image.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace ex = agentbackuputils::exception;
using palisor::testing::readFile;
using palisor::testing::TempDir;
using palisor::testing::writeFile;

namespace {

// A disk image whose header names `disk` of `group`, checksum valid.
std::string labelledImage(const TempDir& dir, const std::string& disk, const std::string& group)
{
    const std::string path = dir / "disk.img";
    palisor::testing::writeAsmDiskImage(path, disk, group);
    return path;
}

} // namespace

TEST(ASMDevice, RenameChangesOnlyTheNameAndChecksumAndKeepsTheBlockValid)
{
    TempDir dir;
    const std::string path = labelledImage(dir, "DATA_0000", "DATA");
    const std::string before = readFile(path);
    ASSERT_EQ(palisor::testing::asmHeaderFold(before), 0u);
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
    EXPECT_EQ(palisor::testing::asmHeaderFold(after), 0u) << "the checksum still matches the block";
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
        EXPECT_EQ(palisor::testing::asmHeaderFold(readFile(path)), 0u) << row.name;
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
