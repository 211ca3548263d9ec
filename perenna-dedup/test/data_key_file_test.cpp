/*
 * Checks how encrypted data keys are found on disk: a key id is mapped to a key file and a slot,
 * and that file's header supplies the key count and a CRC of the stored keys. The lookup tests
 * commit keys through KeyRepo and read them back with getEncryptedDataKey. Some then truncate or
 * overwrite the files and expect a specific exception.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/dir_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/data_key_file.h"
#include "support/data_key_test_support.h"
#include "support/stored_file.h"
#include "zelmdedup-engine/repository/record_write.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupEngine;
using data_key_test::keyBytes;
using data_key_test::keyRange;
using data_key_test::KeyRepo;
namespace engine_error = orvik::exception::DedupEngine;

std::string lookUp(const orvik::Path& encDir, uint64_t keyId)
{
    uint8_t key[ENC_DATA_KEY_SIZE];
    getEncryptedDataKey(encDir, keyId, key);
    return std::string(reinterpret_cast<const char*>(key), sizeof(key));
}

// The low 7 bits of an id are the slot and the rest is the file: 255 is 1 * 128 + 127, so file 1,
// slot 127. Both file id functions must agree.
TEST(DataKeyFileTest, KeyIdsMapToAFileAndASlot)
{
    struct Case {
        uint64_t keyId;
        uint64_t fileId;
        uint32_t slot;
    };
    for (const Case& c : std::vector<Case>{{0, 0, 0},
                                           {5, 0, 5},
                                           {127, 0, 127},
                                           {128, 1, 0},
                                           {255, 1, 127},
                                           {256, 2, 0},
                                           {UINT64_MAX, UINT64_MAX >> 7, 127}}) {
        EXPECT_EQ(get_key_file_id(c.keyId), c.fileId) << c.keyId;
        EXPECT_EQ(getEncryptKeyFileId(c.keyId), c.fileId) << c.keyId;
        EXPECT_EQ(get_key_index(c.keyId), c.slot) << c.keyId;
    }
}

TEST(DataKeyFileTest, HeaderKeepsKeyCountAndKeyCrcBigEndian)
{
    DataKeyHeader header;
    EXPECT_EQ(header.getKeyStartIndex(), 0u);
    EXPECT_EQ(header.getKeyCrc(), 0u);
    EXPECT_EQ(header.getRecordLength(), 8u);
    header.setKeyStartIndex(0x01020304);
    header.setKeyCrc(0xa1b2c3d4);
    header.setRecNum(0x1122334455667788);

    const char* image = header.output();
    // The expected string needs its length spelled out because it has zero bytes; the two values
    // below have none, so their plain literals keep their full length.
    EXPECT_EQ(std::string(image, 8), std::string("dTkY\0\0\0\0", 8));
    EXPECT_EQ(std::string(image + 8, 8), "\x11\x22\x33\x44\x55\x66\x77\x88");
    EXPECT_EQ(std::string(image + 20, 8), "\x01\x02\x03\x04\xa1\xb2\xc3\xd4");
    EXPECT_EQ(std::string(image + 28, 32), std::string(32, '\0'));

    palisor::testing::TempDir dir;
    const orvik::Path path(dir / "0.drf");
    orvik::writeFile(path, std::string(image, IndexHeader::LENGTH));
    const orvik::ScopedFd fd(path, O_RDONLY);
    const DataKeyHeader loaded(fd, OpenAction::Read);
    EXPECT_EQ(loaded.getKeyStartIndex(), 0x01020304u);
    EXPECT_EQ(loaded.getKeyCrc(), 0xa1b2c3d4u);
    EXPECT_NO_THROW(loaded.checkKeyCrc(0xa1b2c3d4));
    EXPECT_THROW(loaded.checkKeyCrc(0xa1b2c3d5), orvik::exception::DataCorrupt);
}

TEST(DataKeyFileTest, LooksUpStoredKeysInTheirFileAndSlot)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 255));
    // Ids 127 and 128 are the last slot of file 0 and the first of file 1. The raw read below
    // starts at 127 * 512 = 65024.
    for (const uint64_t keyId : {5, 127, 128, 200, 255}) {
        EXPECT_EQ(lookUp(repo.encDir, keyId), keyBytes(keyId)) << keyId;
    }
    // Key 255 is the last slot of file 1.
    EXPECT_EQ(orvik::readFile(repo.keyFile(1)).substr(65024, ENC_DATA_KEY_SIZE), keyBytes(255));
}

TEST(DataKeyFileTest, RefusesKeysThatAreNotStored)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 9));
    // Key 10 maps to file 0, which exists but counts only ten keys, 0 to 9; key 128 maps to file
    // 1, which was not written, hence the different exception.
    try {
        lookUp(repo.encDir, 10);
        FAIL() << "a slot beyond the key count was served";
    } catch (const engine_error::DataNotExist& e) {
        EXPECT_NE(std::string(e.what()).find("Key id not found[10]"), std::string::npos) << e.what();
    }
    EXPECT_THROW(lookUp(repo.encDir, 128), orvik::exception::FileNotExist);
}

TEST(DataKeyFileTest, KeyCrcCoversExactlyTheStoredKeys)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 9));
    // Bytes after the stored keys, in the gap and in the parity block, are outside the key CRC.
    writeFileAt(repo.keyFile(0), 10 * ENC_DATA_KEY_SIZE, "gap");
    writeFileAt(repo.keyFile(0), DATA_ENTIRE_SIZE + 20, "parity");
    EXPECT_EQ(lookUp(repo.encDir, 9), keyBytes(9));

    // This is the last byte of the last stored key, byte 9 * 512 + 511 = 5119. Asking for key 0
    // still fails, so the CRC is checked over all stored keys and not just the requested one.
    writeFileAt(repo.keyFile(0), 9 * ENC_DATA_KEY_SIZE + 511, "x");
    EXPECT_THROW(lookUp(repo.encDir, 0), orvik::exception::DataCorrupt);
}

TEST(DataKeyFileTest, RefusesKeyFilesShorterOrEmptierThanTheirHeader)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 9));
    // The file now ends after key 8 while its header still counts ten. Key 1 lies inside what is
    // left, yet the lookup must refuse it.
    ASSERT_EQ(::truncate(repo.keyFile(0).c_str(), 9 * ENC_DATA_KEY_SIZE), 0);
    EXPECT_THROW(lookUp(repo.encDir, 1), orvik::exception::DataCorrupt);

    // A header that counts no keys, and one that counts more than a key file holds.
    const auto writeHeader = [&repo](uint32_t count) {
        ASSERT_EQ(::unlink(repo.headerFile(0).c_str()), 0);
        auto header = std::make_unique<DataKeyHeader>();
        // The key start index field holds the number of stored keys, so the value given here is
        // the count the lookup will read.
        header->setKeyStartIndex(count);
        RecordWriteAdv(repo.headerFile(0), std::move(header), BUCKET_REFERENCE_RECORD_REDUNDANCY_COVERAGE).flush(false);
    };
    writeHeader(0);
    EXPECT_THROW(lookUp(repo.encDir, 1), engine_error::DedupException);
    writeHeader(DATA_KEY_PER_FILE + 1);
    EXPECT_THROW(lookUp(repo.encDir, 1), orvik::exception::DataCorrupt);
}

} // namespace
