#include "zelmdedup-engine/repository/commit_bucket_id_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/util/big_endian.h"

using palisor::testing::expectError;

using namespace DedupEngine;
namespace ex = orvik::exception;
namespace fs = std::filesystem;

namespace {

std::string readAll(const std::string& path)
{
    std::string bytes(fs::file_size(path), '\0');
    orvik::ScopedFd(orvik::Path(path), O_RDONLY).securePread(bytes.data(), bytes.size(), 0);
    return bytes;
}

// A file with the given body behind a header claiming `length` bytes with the body's CRC.
void writeRaw(const std::string& path, const std::string& body, uint64_t length)
{
    CommitBucketIdFileHeader header;
    header.setData(body);
    header.setDataSize(length);
    const orvik::ScopedFd fd(orvik::Path(path), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    fd.pwrite(header.output(), 64, 0);
    fd.pwrite(body.data(), body.size(), 64);
}

std::string jsonOf(size_t count)
{
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) {
        text += i == 0 ? "0" : ",0";
    }
    return text + "]";
}

} // namespace

TEST(CommitBucketIdFileTest, ExactLayoutAndRoundTrip)
{
    palisor::testing::TempDir dir;
    const CommitBucketIdFile file(dir.path());
    EXPECT_EQ(file.getFilePath().str(), dir / "commit_bucket_id");
    EXPECT_FALSE(file.getFilePath().exists()) << "construction touches nothing";
    file.save(CommitIDArray{});
    const std::string zeros = readAll(dir / "commit_bucket_id");
    ASSERT_EQ(zeros.size(), 577u);
    EXPECT_EQ(zeros.substr(0, 8), std::string("cBtD\0\0\0\0", 8));
    EXPECT_EQ(loadBigEndian<uint32_t>(zeros.data() + 8), orvik::crc32(0, zeros.data() + 64, 513));
    EXPECT_EQ(loadBigEndian<uint64_t>(zeros.data() + 12), 513u);
    EXPECT_EQ(zeros.substr(20, 40), std::string(40, '\0'));
    EXPECT_EQ(zeros.substr(64), jsonOf(256));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "commit_bucket_id").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    CommitIDArray ids{};
    ids[0] = 5131;
    ids[255] = UINT64_MAX;
    file.save(ids);
    EXPECT_NE(readAll(dir / "commit_bucket_id").find("18446744073709551615]"), std::string::npos);
    EXPECT_EQ(file.load(), ids);
    EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename(), "commit_bucket_id") << "no temporary left";
}

TEST(CommitBucketIdFileTest, DamagedFilesAreRefused)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "commit_bucket_id";
    const CommitBucketIdFile file(dir.path());
    expectError<ex::FileNotExist>([&] { file.load(); }, "");

    writeRaw(path, jsonOf(256), 0);
    expectError<ex::InvalidDataStructure>([&] { file.load(); }, "Empty data");
    writeRaw(path, jsonOf(256).substr(0, 300), 513);
    expectError<ex::InvalidDataStructure>([&] { file.load(); }, "Failed to read CommitBucketIdArray[300][513]");
    writeRaw(path, jsonOf(10), 1ull << 60);
    expectError<ex::InvalidDataStructure>([&] { file.load(); },
                                          "Failed to read CommitBucketIdArray[21][1152921504606846976]");
    writeRaw(path, jsonOf(255), jsonOf(255).size());
    expectError<ex::InvalidDataStructure>([&] { file.load(); }, "Invalid CommitBucketIdArray format");
    writeRaw(path, "[not json", 9);
    EXPECT_THROW(file.load(), ex::InvalidArgument);

    file.save(CommitIDArray{});
    for (const size_t offset : {size_t{3}, size_t{14}, size_t{64 + 100}}) {
        std::string bad = readAll(path);
        bad[offset] = static_cast<char>(bad[offset] ^ 2);
        orvik::ScopedFd(orvik::Path(path), O_WRONLY).pwrite(bad.data(), bad.size(), 0);
        EXPECT_THROW(file.load(), ex::Exception) << offset;
        file.save(CommitIDArray{});
    }
}
