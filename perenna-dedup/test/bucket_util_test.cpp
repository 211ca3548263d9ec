#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>

#include "orvik/exception/exception"
#include "orvik/path.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "support/bucket_test_support.h"
#include "support/stored_file.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;

namespace {

// A mode word with every accessor's bit tested on its own.
class ModeProbe : public BucketFileUtility {
public:
    using BucketFileUtility::BucketFileUtility;
};

TEST(BucketFileVersionTest, OnlyTheThreeKnownMajorsHaveAMinor)
{
    for (const uint16_t major :
         {BucketFileVersion::MAJOR_ADVANCE, BucketFileVersion::MAJOR_WITH_CHUNK_CRC, BucketFileVersion::MAJOR_VAULT}) {
        EXPECT_EQ(BucketFileVersion::getMinor(major), 0u) << major;
    }
    for (const uint16_t major :
         {uint16_t{BucketFileVersion::MAJOR_BASIC}, uint16_t{BucketFileVersion::MAJOR_NUM}, uint16_t{65535}}) {
        expectError<orvik::exception::InvalidArgument>([&] { BucketFileVersion::getMinor(major); },
                                                       "Invald bucket major branch[" + std::to_string(major) + "]");
    }
}

TEST(BucketFileUtilityTest, ModeIsRefusedUntilSetAndEachAccessorTestsItsBit)
{
    const ModeProbe unset;
    expectError<orvik::exception::Exception>([&] { unset.getMode(); }, "_mode not initialized");
    expectError<orvik::exception::Exception>([&] { unset.hasCompress(); }, "_mode not initialized");

    struct Case {
        uint32_t mode;
        bool compress, chunkCrc, encrypt, parity, vault;
    };
    for (const Case& c :
         {Case{0x01, true, false, false, false, false}, Case{0x02, false, true, false, false, false},
          Case{0x08, false, false, true, false, false}, Case{0x40, false, false, false, true, false},
          Case{0x80, false, false, false, false, true}, Case{0x34, false, false, false, false, false}}) {
        const ModeProbe probe(c.mode);
        EXPECT_EQ(probe.getMode(), c.mode);
        EXPECT_EQ(probe.hasCompress(), c.compress) << c.mode;
        EXPECT_EQ(probe.isChunkCrcEnabled(), c.chunkCrc) << c.mode;
        EXPECT_EQ(probe.hasEncrypt(), c.encrypt) << c.mode;
        EXPECT_EQ(probe.isInplaceParityEnabled(), c.parity) << c.mode;
        EXPECT_EQ(probe.hasEncryptVault(), c.vault) << c.mode;
    }
}

TEST(BucketPathTest, LayerPathWithBucketSuffixBelowThePool)
{
    EXPECT_EQ(getBucketFilePath("/pool", 0, 5000000).str(), "/pool/0/4/4882/5000000.buk");
    EXPECT_EQ(getBucketFilePath("/pool", 3, 17).str(), "/pool/3/17.buk");
    EXPECT_EQ(getBucketRelativePath(255, 1024).str(), "255/1/1024.buk");
    EXPECT_THROW(getBucketFilePath("/pool", 0, MAX_BUCKET_NUM), orvik::exception::InvalidArgument);
}

TEST(BucketPathTest, PrepareCreatesTheDirectoriesButNotTheFile)
{
    const palisor::testing::TempDir dir;
    const orvik::Path path = prepareBucketFilePath(dir.path(), 0, 5000000);
    EXPECT_EQ(path.str(), dir / "0/4/4882/5000000.buk");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "0/4/4882").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(path.exists());
    EXPECT_THROW(prepareBucketFilePath("relative/pool", 0, 1), orvik::exception::InvalidArgument);
}

TEST(BucketPathTest, BucketFileNamesEndWithTheSuffix)
{
    for (const char* name : {"12.buk", ".buk", "x.buk"}) {
        EXPECT_TRUE(isBucketFile(name)) << name;
    }
    for (const char* name : {"12.buk.7", "12.buk.write_temp", "12", "12.bu", ""}) {
        EXPECT_FALSE(isBucketFile(name)) << name;
    }
}

TEST(BucketPathTest, ParseTakesTheStreamFromThePoolAndTheIdFromTheName)
{
    EXPECT_EQ(parseBucketPath("/pool", "/pool/3/12.buk"), (std::pair<uint8_t, uint64_t>{3, 12}));
    EXPECT_EQ(parseBucketPath("/pool", "/pool/0/4/4882/5000000.buk"), (std::pair<uint8_t, uint64_t>{0, 5000000}));
    EXPECT_EQ(parseBucketPath("pool", "pool/255/1/1024.buk"), (std::pair<uint8_t, uint64_t>{255, 1024}));

    expectError<orvik::exception::InvalidArgument>([] { parseBucketPath("/pool", "/pool/3/12.buk.7"); },
                                                   "Invalid bucket path[/pool/3/12.buk.7]");
    EXPECT_THROW(parseBucketPath("/pool", "/pool/3/x.buk"), orvik::exception::InvalidArgument);
    expectError<orvik::exception::InvalidArgument>([] { parseBucketPath("/pool", "pool/3/12.buk"); },
                                                   "Invalid pool path [/pool], bucket path[pool/3/12.buk]");
    // Narrowing stream 300 would name stream 44.
    expectError<orvik::exception::InvalidArgument>([] { parseBucketPath("/pool", "/pool/300/5.buk"); },
                                                   "Invalid pool path [/pool], bucket path[/pool/300/5.buk]");
}

TEST(InitialVectorTest, AddressValueBigEndianTwice)
{
    std::array<char, 16> iv{};
    getInitialVector(ChunkAddress(1, 2, 3), iv.data());
    const std::array<unsigned char, 8> half{0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03};
    for (size_t i = 0; i < iv.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char>(iv[i]), half[i % 8]) << i;
    }
    EXPECT_THROW(getInitialVector(ChunkAddress(), iv.data()), orvik::exception::InvalidDataStructure);
}

// A header whose major version is rewritten, with its CRC made valid again.
void restampVersion(const orvik::Path& path, uint16_t major)
{
    editStoredHeader(path, [major](char* header) { storeBigEndian(header + IndexHeader::OFF_MAJOR, major); });
}

TEST(BucketFileHeaderTest, ReadersRefuseANewerMajorAsNewerAndMajorZeroAsUnknown)
{
    const palisor::testing::TempDir dir;
    BucketFileWrite writer(0, 1, bucket_test::PlainParity, std::nullopt,
                           std::make_unique<FileBucketWriter>(dir.path(), 0, 1, std::nullopt));
    writer.writeBuf(CompressType::None, bucket_test::chunkOf(bucket_test::plainChunk(1)));
    writer.flush();
    const orvik::Path path = getBucketFilePath(dir.path(), 0, 1);

    for (const uint16_t major : {uint16_t{1}, uint16_t{2}}) {
        restampVersion(path, major);
        EXPECT_EQ(BucketFileRead(dir.path(), 0, 1).getChunkNum(), 1u) << major;
    }
    restampVersion(path, 4);
    expectError<orvik::exception::DedupEngine::NotSupportNewerVersion>(
        [&] { BucketFileRead(dir.path(), 0, 1); }, "Version not support for action read[" + path.str() + "]");
    restampVersion(path, 0);
    expectError<orvik::exception::InvalidArgument>([&] { BucketFileRead(dir.path(), 0, 1); },
                                                   "Invald bucket major branch[0]");
}

} // namespace
