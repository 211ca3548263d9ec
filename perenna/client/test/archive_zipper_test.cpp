#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/command.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/protocol/errors.h"
#include "perenna-client/zipper.h"

using palisor::testing::runCommand;
using palisor::testing::TempDir;
using palisor::testing::writeFile;

namespace {

// Names and modes as the archive tools list them.
std::vector<std::string> listed(const std::string& archive)
{
    const auto output = runCommand({"bsdtar", "-tvf", archive});
    EXPECT_EQ(output.status, 0) << output.err;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.out.size()) {
        const size_t end = output.out.find('\n', start);
        lines.push_back(output.out.substr(start, end - start));
        start = end == std::string::npos ? output.out.size() : end + 1;
    }
    return lines;
}

std::string member(const std::string& archive, const std::string& name)
{
    const auto output = runCommand({"bsdtar", "-xOf", archive, name});
    EXPECT_EQ(output.status, 0) << output.err;
    return output.out;
}

class ArchiveZipperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir / "b").c_str(), 0755), 0);
        writeFile(dir / "a/service.log", "first log\n");
        writeFile(dir / "b/service.log", "second log, longer\n");
        writeFile(dir / "a/system.db", std::string(20000, 'd'));
        ASSERT_EQ(::chmod((dir / "a/system.db").c_str(), 0600), 0);
    }

    TempDir dir;
    palisor::testing::CapturedLog<Logger> log;
};

} // namespace

TEST_F(ArchiveZipperTest, TarGzAndZipReadBack)
{
    for (const int format : {Helper::Zipper::kFormatTarGz, Helper::Zipper::kFormatZip}) {
        const std::string archive = dir / (format == 0 ? "debug.tar" : "logs.zip");
        std::unique_ptr<Helper::Zipper> zipper = Helper::Zipper::create();
        zipper->push_back(dir / "a/service.log");
        zipper->push_back(dir / "b/service.log");
        zipper->push_back(dir / "missing.log");
        zipper->push_back(dir / "a/system.db");
        EXPECT_EQ(zipper->zip(archive, format), 0);

        struct stat status {};
        ASSERT_EQ(::stat(archive.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        const std::vector<std::string> lines = listed(archive);
        ASSERT_EQ(lines.size(), 3u) << format;
        for (const std::string& line : lines) {
            EXPECT_EQ(line.rfind("-rwxr-xr-x", 0), 0u) << line;
        }
        EXPECT_NE(lines[0].find(" service.log"), std::string::npos);
        EXPECT_NE(lines[1].find(" service.log"), std::string::npos) << "same base names give two entries";
        EXPECT_NE(lines[2].find(" 20000 "), std::string::npos) << lines[2];
        EXPECT_EQ(member(archive, "system.db"), std::string(20000, 'd'));
    }
    const auto gz = runCommand({"gzip", "-t", dir / "debug.tar"});
    EXPECT_EQ(gz.status, 0) << "the tar file is gzip-compressed: " << gz.err;
    const auto zip = runCommand({"unzip", "-l", dir / "logs.zip"});
    EXPECT_EQ(zip.status, 0) << zip.err;
    EXPECT_NE(zip.out.find("system.db"), std::string::npos);
    EXPECT_TRUE(log.contains("Failed to stat file: " + (dir / "missing.log")));
}

TEST_F(ArchiveZipperTest, OnlyRegularFilesOpenedWithoutLinksArePacked)
{
    writeFile(dir / "secret", "root only");
    ASSERT_EQ(::chmod((dir / "secret").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir / "secret").c_str(), (dir / "a/link.log").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "a/fifo.log").c_str(), 0644), 0);
    std::unique_ptr<Helper::Zipper> zipper = Helper::Zipper::create();
    zipper->push_back(dir / "a/link.log");
    zipper->push_back(dir / "a/fifo.log");
    zipper->push_back(dir / "a");
    // The kernel reports size 0 for this file and then gives text: the entry keeps the size of its header.
    zipper->push_back("/proc/self/status");
    zipper->push_back(dir / "a/service.log");
    ASSERT_EQ(zipper->zip(dir / "out.tar", Helper::Zipper::kFormatTarGz), 0);
    const std::vector<std::string> lines = listed(dir / "out.tar");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" 0 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" status"), std::string::npos) << lines[0];
    EXPECT_EQ(member(dir / "out.tar", "status"), "");
    EXPECT_EQ(member(dir / "out.tar", "service.log"), "first log\n");
    EXPECT_TRUE(log.contains("failed to open file " + (dir / "a/link.log")));
    EXPECT_TRUE(log.contains("not a regular file, skipped: " + (dir / "a/fifo.log")));
}

TEST_F(ArchiveZipperTest, EmptyListsGiveValidEmptyArchives)
{
    for (const int format : {Helper::Zipper::kFormatTarGz, Helper::Zipper::kFormatZip}) {
        const std::string archive = dir / ("empty" + std::to_string(format));
        EXPECT_EQ(Helper::Zipper::create()->zip(archive, format), 0);
        EXPECT_TRUE(listed(archive).empty()) << format;
    }
}

TEST_F(ArchiveZipperTest, ArchiveFailuresThrow)
{
    std::unique_ptr<Helper::Zipper> zipper = Helper::Zipper::create();
    zipper->push_back(dir / "a/service.log");
    EXPECT_THROW(zipper->zip(dir / "no/such/dir/out.tar", Helper::Zipper::kFormatTarGz), Vyre::Agent::InternalError);
    writeFile(dir / "victim", "keep");
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "out-link").c_str()), 0);
    EXPECT_THROW(zipper->zip(dir / "out-link", Helper::Zipper::kFormatZip), Vyre::Agent::InternalError)
        << "the archive is never written through a link";
    EXPECT_EQ(palisor::testing::readFile(dir / "victim"), "keep");
}

TEST_F(ArchiveZipperTest, FullFileSystemFailsTheArchive)
{
    palisor::testing::runInPrivateMounts({dir.path() + "/b"}, [&] {
        ASSERT_EQ(::mount("tmpfs", (dir / "b").c_str(), "tmpfs", 0, "size=16k"), 0);
        std::string noise;
        for (int i = 0; i < 200000; ++i) {
            noise += std::to_string(i * 7919 % 100003);
        }
        writeFile(dir / "a/big.db", noise);
        std::unique_ptr<Helper::Zipper> zipper = Helper::Zipper::create();
        zipper->push_back(dir / "a/big.db");
        EXPECT_THROW(zipper->zip(dir / "b/out.zip", Helper::Zipper::kFormatZip), Vyre::Agent::InternalError);
    });
}
