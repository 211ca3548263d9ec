/*
 * Checks the record that lists pending file moves: a 64-byte header with checksums, followed by a
 * text archive of the steps. FileMoveRecordWrite creates the file in a write area and
 * FileMoveRecordRead loads it back, and an area holds one record at a time, so the old one must be
 * removed before the next is written. Besides round trips and fixed bytes, the tests feed in
 * damaged images built by recordImage() and check which exception and message each gives. Lengths
 * and counts in the text get their own test, since they must be refused before memory is sized
 * from them.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/path.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "repository/file_move_record.h"
#include "zelmdedup-engine/util/engine_exception.h"

using namespace DedupEngine;
namespace ex = orvik::exception;

namespace {

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A record file image with the given body, built through a header of the given version.
std::string recordImage(const std::string& body, uint16_t minor = 0,
                        const std::function<void(RepoJsonFileHeader&)>& edit = {})
{
    RepoJsonFileHeader header(REPO_MOVEFILE_MAGIC, 0, minor);
    header.setData(body);
    // The edit runs after setData(), so it can overwrite what that stored, and before output() is
    // taken. The size case below relies on this: it expects a complaint about the size, not about
    // the header checksum.
    if (edit) {
        edit(header);
    }
    return std::string(header.output(), RepoJsonFileHeader::LENGTH) + body;
}

// Strings are stored as length, space, bytes, which is why paths may contain spaces: "6 /w/a b" is
// one string. The second step's empty source is written as length 0 with no bytes, hence the two
// spaces in a row. The step's action is the number after its two paths, 2 for SAFE_RENAME and 4
// for FORCE_UNLINK.
const std::string kTwoStepsBody = "22 serialization::archive 19 0 0 2 0 0 0 6 /w/a b 6 /r/a b 2 0  6 /r/old 4";
const FileMovedList kTwoSteps{
    FileMoved("/w/a b", "/r/a b", MoveFile::SAFE_RENAME),
    FileMoved("", "/r/old", MoveFile::FORCE_UNLINK),
};

} // namespace

TEST(FileMoveRecordTest, GoldenBytes)
{
    palisor::testing::TempDir dir;
    FileMoveRecordWrite::write(dir.path(), kTwoSteps);

    const std::string image = readBytes(dir / "move_file");
    // Comparing with fixed bytes catches a format change made to writer and reader together, which
    // a round trip would miss and which would make existing records unreadable.
    EXPECT_EQ(orvik::blobToHex(image.substr(0, 64)),
              "6d4f766500000000cc6b85be000000000000004a0000000000000000000000000000000000000000000000000000000000000000"
              "0000000000000000c05addb3");
    EXPECT_EQ(image.substr(64), kTwoStepsBody);
    EXPECT_EQ(FileMoveRecordRead::listAll(dir.path()), kTwoSteps);
}

TEST(FileMoveRecordTest, RoundTrips)
{
    FileMovedList many;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "dir with space/file " + std::to_string(i);
        // The modulus runs through the action values 0 to 4, so each is stored and loaded 60 times
        // over the 300 steps.
        many.emplace_back("/w/" + name, "/r/" + name, static_cast<MoveFile::ACTION>(i % 5));
    }
    for (const FileMovedList& list : {FileMovedList{}, kTwoSteps, many}) {
        // Each list needs a fresh directory, because write() refuses an area that already has a
        // record.
        palisor::testing::TempDir dir;
        FileMoveRecordWrite::write(dir.path(), list);
        EXPECT_EQ(FileMoveRecordRead::listAll(dir.path()), list);
    }

    palisor::testing::TempDir dir;
    FileMoveRecordWrite::write(dir.path(), {});
    // An empty list still produces a record file; its count is 0 and no paths follow.
    EXPECT_TRUE(readBytes(dir / "move_file").ends_with(" 19 0 0 0 0"));
}

TEST(FileMoveRecordTest, OneRecordPerWriteArea)
{
    palisor::testing::TempDir dir;
    const orvik::Path area(dir.path());
    EXPECT_EQ(FileMoveRecordWrite::getRecordFilePath(area), orvik::Path(dir / "move_file"));
    EXPECT_EQ(FileMoveRecordRead::path(area), orvik::Path(dir / "move_file"));
    EXPECT_FALSE(FileMoveRecordRead::exist(area));
    // Without a record, exist() answers false, but removing or listing throws, so a caller has to
    // ask first or handle FileNotExist.
    EXPECT_THROW(FileMoveRecordWrite::removeRecordFile(area), ex::FileNotExist);
    EXPECT_THROW(FileMoveRecordRead::listAll(area), ex::FileNotExist);

    FileMoveRecordWrite::write(area, kTwoSteps);
    EXPECT_TRUE(FileMoveRecordRead::exist(area));
    EXPECT_THROW(FileMoveRecordWrite::write(area, {}), ex::FileExist);
    // The refused second write must not have touched the first record; replacing it with the empty
    // list would lose the pending steps.
    EXPECT_EQ(FileMoveRecordRead::listAll(area), kTwoSteps);

    FileMoveRecordWrite::removeRecordFile(area);
    EXPECT_FALSE(FileMoveRecordRead::exist(area));
    FileMoveRecordWrite::write(area, {});
    EXPECT_EQ(FileMoveRecordRead::listAll(area), FileMovedList{});
}

TEST(FileMoveRecordTest, RecordFileIsNotWritableByOthers)
{
    palisor::testing::TempDir dir;
    FileMoveRecordWrite::write(dir.path(), kTwoSteps);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "move_file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0600, 0600u);
    // The mask 0133 covers execute for the owner and write and execute for group and others. Read
    // access for others is left open, so both 0600 and 0644 pass.
    EXPECT_EQ(st.st_mode & 0133, 0u);
}

TEST(FileMoveRecordTest, DamagedRecordsAreRefused)
{
    std::string flippedBody = recordImage(kTwoStepsBody);
    // The bit is flipped after the image was built, so the stored data checksum no longer fits the
    // body. The header case does the same inside the first 64 bytes.
    flippedBody[64 + 30] ^= 1;
    std::string flippedHeader = recordImage(kTwoStepsBody);
    flippedHeader[20] ^= 1;
    // This header is consistent in itself and differs only in its magic, so the magic check has to
    // be what refuses it.
    RepoJsonFileHeader otherMagic(makeMagic("mOvX"), 0, 0);
    otherMagic.setData(kTwoStepsBody);
    // The header claims 75 bytes while the file holds 74, the two numbers expected in the message.
    const auto sizeBeyondFile = [](RepoJsonFileHeader& header) { header.setDataSize(kTwoStepsBody.size() + 1); };

    struct DamageCase {
        const char* name;
        std::string image;
        const char* errorClass;
        std::string messagePart;
    };
    // Two archive cases look alike but fail at different points. In "malformed text" the length 6
    // takes in "/w/a 6" exactly, so the length check passes and the archive fails when the text
    // runs out. In "path cut short" only the 4 bytes "/w/a" are left for a length of 6, so the
    // length check itself refuses it.
    const DamageCase cases[] = {
        {"body byte", flippedBody, "orvik::exception::DataCorrupt", "invalid repo file data CRC["},
        {"header byte", flippedHeader, "orvik::exception::DataCorrupt", "Invalid header crc["},
        {"magic", std::string(otherMagic.output(), 64) + kTwoStepsBody, "orvik::exception::DataCorrupt",
         "Invalid header magic["},
        {"short header", recordImage(kTwoStepsBody).substr(0, 40), "orvik::exception::DataCorrupt",
         "failed to read index header["},
        {"newer version", recordImage(kTwoStepsBody, 1), "orvik::exception::DedupEngine::NotSupportNewerVersion",
         "Version not support for control/erase["},
        {"size beyond file", recordImage(kTwoStepsBody, 0, sizeBeyondFile),
         "orvik::exception::DedupEngine::DedupException", "ret[74], dataSize[75]"},
        {"newer archive library", recordImage("22 serialization::archive 99 0 0 0 0"),
         "orvik::exception::DedupEngine::DedupException", "exception from archive: ["},
        {"other signature", recordImage("22 serialization::archivf 19 0 0 0 0"),
         "orvik::exception::DedupEngine::DedupException", "exception from archive: ["},
        {"malformed text", recordImage("22 serialization::archive 19 0 0 2 0 0 0 6 /w/a 6"),
         "orvik::exception::DedupEngine::DedupException", "exception from archive: ["},
        {"path cut short", recordImage("22 serialization::archive 19 0 0 2 0 0 0 6 /w/a"),
         "orvik::exception::DataCorrupt", "string length[6] in archive beyond its remaining [4] bytes"},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        palisor::testing::TempDir dir;
        writeBytes(dir / "move_file", c.image);
        try {
            FileMoveRecordRead::listAll(dir.path());
            ADD_FAILURE() << "nothing thrown";
        } catch (const ex::Exception& e) {
            // The class is compared by its exact name, because catching the base type alone would
            // also accept a different error from the same family.
            EXPECT_EQ(e.getExceptionName(), c.errorClass) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
        }
    }
}

// The loader sizes strings and the list from these numbers before reading what they describe. The
// child runs with a bounded address space, so a length that got through would fail with an
// allocation error instead of exhausting the machine (the address sanitizer reserves far more
// address space up front and catches huge allocations itself).
TEST(FileMoveRecordTest, HostileLengthsAndCountsAreRefusedBeforeTheArchiveIsLoaded)
{
    // The head stops just before the list count, so each body below goes on with the count, three
    // more numbers and then the steps.
    const std::string head = "22 serialization::archive 19 0 0 ";
    // The remaining bytes are counted from different places. After a string length the separating
    // space is already skipped, so "a 1 b 2" is 7; after the list count it is included, so " 0 0 0
    // 1 a 1 b 2" is 16. The value -18446744073709551615 becomes 1 when wrapped to 64 unsigned
    // bits, and the body holds exactly one step, so only a check of the sign can refuse it.
    const struct {
        const char* name;
        std::string body;
        std::string messagePart;
    } cases[] = {
        {"huge signature length", "18446744073709551615 serialization::archive 19 0 0 0 0",
         "string length[18446744073709551615] in archive beyond its remaining [33] bytes"},
        {"negative signature length", "-22 serialization::archive 19 0 0 0 0", "negative string length in archive"},
        {"negative list count", head + "-1 0 0 0 1 a 1 b 2", "negative list count in archive"},
        {"negative count that wraps to one", head + "-18446744073709551615 0 0 0 1 a 1 b 2",
         "negative list count in archive"},
        {"list count beyond the record", head + "4000000000 0 0 0 1 a 1 b 2",
         "list count[4000000000] in archive beyond its remaining [16] bytes"},
        {"huge source length", head + "1 0 0 0 1099511627776 a 1 b 2",
         "string length[1099511627776] in archive beyond its remaining [7] bytes"},
        {"negative destination length", head + "1 0 0 0 1 a -1 b 2", "negative string length in archive"},
        {"huge length in a later step", head + "2 0 0 0 1 a 1 b 2 1 c 99999999999 d 2",
         "string length[99999999999] in archive beyond its remaining [3] bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        palisor::testing::TempDir dir;
        writeBytes(dir / "move_file", recordImage(c.body));
        palisor::testing::runInForkedChild(
            [] {
#ifndef __SANITIZE_ADDRESS__
                // The limit is 1 GiB, far below the large lengths in the table. It cannot be
                // raised again by an unprivileged process, so it is set in the child and not in
                // the test process.
                const rlimit limit{uint64_t{1} << 30, uint64_t{1} << 30};
                ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
#endif
            },
            [&] {
                // Only DataCorrupt is caught here. An allocation error means that a length was
                // used before it was checked, and it must not be mistaken for a refusal.
                try {
                    FileMoveRecordRead::listAll(dir.path());
                    ADD_FAILURE() << "nothing thrown";
                } catch (const ex::DataCorrupt& e) {
                    // The message has to name the record file in brackets, so that an operator can
                    // tell which write area is damaged.
                    EXPECT_NE(std::string(e.what()).find("[" + (dir / "move_file") + "] "), std::string::npos)
                        << e.what();
                    EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
                }
            });
    }
}

TEST(FileMoveRecordTest, InaccessibleWriteAreaIsAnError)
{
    palisor::testing::TempDir dir;
    const std::string area = dir / "area";
    std::filesystem::create_directory(area);
    FileMoveRecordWrite::write(area, kTwoSteps);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(area.c_str(), 0700);
    // The parent directory can be entered by anyone, while the area is open only to its owner, so
    // the lookup fails at the area itself. The record does exist, and answering false would make a
    // caller skip pending moves; exist() therefore has to throw when it cannot tell.
    palisor::testing::runAsUnprivileged([&] {
        try {
            FileMoveRecordRead::exist(area);
            ADD_FAILURE() << "nothing thrown";
        } catch (const ex::NoPerm& e) {
            EXPECT_NE(std::string(e.what()).find("access [" + area + "/move_file] failed"), std::string::npos)
                << e.what();
        }
    });
}
