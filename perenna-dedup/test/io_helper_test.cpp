/*
 * Tests how an IoHelper turns a path, a file type and a sequence ID into an open reader, and which
 * backend the factory picks. Some file types are opened at the path itself, others as the path
 * plus a numeric suffix, where the largest number wins unless the caller names one. The factory
 * tests cover the local backend and the refusals. The last test puts a counting helper with remote
 * credentials under a RecordIterator to show which reader calls it receives.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "io_helper/local_io_helper.h"
#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "support/local_io.h"
#include "support/remote_auth_io_helper.h"
#include "transfer_data.pb.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/record_iterator.h"
#include "zelmdedup-engine/repository/record_write.h"

using DedupEngine::IoHelper;
using palisor::testing::messageOf;
using FileType = orvik::Grpc::DataChannel::RequestFileType;
using ::testing::HasSubstr;

namespace {

using palisor::testing::writeFile;

// Reads by absolute offset, so the result does not depend on a file position. The EXPECT reports a
// short read, which would otherwise leave zero bytes at the end of the content.
std::string readAll(const orvik::ScopedIo& io)
{
    std::string content(io.getSize(), '\0');
    EXPECT_EQ(io.pread(content.data(), content.size(), 0), content.size());
    return content;
}

class LocalIoHelperTest : public ::testing::Test {
protected:
    std::shared_ptr<IoHelper> helper = localIo();
    palisor::testing::TempDir dir;
};

TEST_F(LocalIoHelperTest, WholeFileTypesOpenThePathItselfReadOnlyWithoutAccessTime)
{
    writeFile(dir / "plain", "whole file");
    // A decoy: a lookup that considered suffixes for these types would pick it up instead of the
    // plain file.
    writeFile(dir / "plain.7", "a version nobody asked for");
    for (const FileType type :
         {FileType::Default, FileType::TemporaryDeltaFile, FileType::CopyMetaFile, FileType::Collection}) {
        SCOPED_TRACE(orvik::Grpc::DataChannel::RequestFileType_Name(type));
        for (const auto& reader : {helper->getLatestSequenceIdScopedFdReader(dir / "plain", type),
                                   helper->getCachedSequenceIdScopedFdReader(dir / "plain", type)}) {
            EXPECT_EQ(readAll(*reader), "whole file");
            const int flags = ::fcntl(reader->get(), F_GETFL);
            // O_RDONLY is 0 on Linux and cannot be tested as a bit, so the access mode is masked
            // out and compared.
            EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
            EXPECT_NE(flags & O_NOATIME, 0);
        }
        EXPECT_EQ(readAll(*helper->getLatestSequenceIdScopedIoReader(dir / "plain", type)), "whole file");
        EXPECT_EQ(readAll(*helper->getCachedSequenceIdScopedIoReader(dir / "plain", type)), "whole file");
    }
}

TEST_F(LocalIoHelperTest, VersionedTypesOpenTheLargestSequenceId)
{
    // The suffixes must be compared as numbers. Compared as text, "9" would beat "12" and the
    // wrong version would open.
    writeFile(dir / "b.3", "three");
    writeFile(dir / "b.12", "twelve");
    writeFile(dir / "b.9", "nine");
    for (const FileType type : {FileType::Bucket, FileType::Composition}) {
        SCOPED_TRACE(orvik::Grpc::DataChannel::RequestFileType_Name(type));
        const auto latest = helper->getLatestSequenceIdScopedFdReader(dir / "b", type);
        EXPECT_EQ(latest->getPath(), orvik::Path(dir / "b.12"));
        EXPECT_EQ(readAll(*latest), "twelve");
        EXPECT_EQ(readAll(*helper->getCachedSequenceIdScopedIoReader(dir / "b", type)), "twelve");
        // AnySequenceId asks for the same choice as the latest reader: the largest suffix present.
        EXPECT_EQ(readAll(*helper->getScopedFdReader(dir / "b", IoHelper::AnySequenceId, type)), "twelve");
    }
}

TEST_F(LocalIoHelperTest, ExplicitSequenceIdOpensThatVersionWhateverTheType)
{
    writeFile(dir / "c.5", "five");
    writeFile(dir / "c.6", "six");
    // A named ID bypasses the rules of the type. SaasExtraFile, refused without an ID, opens here,
    // and Default opens c.5 although no plain c exists; the larger c.6 is ignored.
    EXPECT_EQ(readAll(*helper->getScopedFdReader(dir / "c", 5, FileType::SaasExtraFile)), "five");
    EXPECT_EQ(readAll(*helper->getScopedFdReader(dir / "c", 5, FileType::Default)), "five");
}

TEST_F(LocalIoHelperTest, UnreadableTypesAreRefusedByName)
{
    // The file exists, so the error below can only be about its type.
    writeFile(dir / "s", "x");
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>(
                    [&] { helper->getLatestSequenceIdScopedFdReader(dir / "s", FileType::SaasExtraFile); }),
                HasSubstr("Invalid File Type [SaasExtraFile]"));
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>(
                    [&] { helper->getScopedFdReader(dir / "s", IoHelper::AnySequenceId, FileType::SaasExtraFile); }),
                HasSubstr("Invalid File Type [SaasExtraFile]"));
    // 42 is not a declared enum value and has no name, which is why the brackets in the message
    // are empty.
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>(
                    [&] { helper->getCachedSequenceIdScopedIoReader(dir / "s", FileType(42)); }),
                HasSubstr("Invalid File Type []"));
}

TEST_F(LocalIoHelperTest, MissingFilesAreFileNotExist)
{
    EXPECT_THROW(helper->getLatestSequenceIdScopedFdReader(dir / "none", FileType::Default),
                 orvik::exception::FileNotExist);
    // Versioned types fail the same way when no suffixed file is found, as does an explicit ID
    // whose file is absent.
    EXPECT_THROW(helper->getLatestSequenceIdScopedFdReader(dir / "none", FileType::Bucket),
                 orvik::exception::FileNotExist);
    EXPECT_THROW(helper->getLatestSequenceIdScopedFdReader(dir / "none", FileType::Composition),
                 orvik::exception::FileNotExist);
    EXPECT_THROW(helper->getScopedFdReader(dir / "none", 3, FileType::Bucket), orvik::exception::FileNotExist);
}

TEST(IoHelperFactoryTest, LocalDestinationGetsTheLocalBackendWithoutContext)
{
    const auto helper = IoHelper::factory(orvik::AuthInfo::createLocalAuthInfo("acct"), orvik::Path("/pv/repo"),
                                          IoHelper::Mode::Persistent);
    // dynamic_cast on a pointer gives null for another type, so this proves which backend was
    // built.
    EXPECT_NE(dynamic_cast<DedupEngine::LocalIoHelper*>(helper.get()), nullptr);
    EXPECT_EQ(helper->getAuthType(), orvik::AuthInfo::Local);
    EXPECT_EQ(helper->getCacheBase(), orvik::Path("/pv/repo"));
    EXPECT_TRUE(helper->isLocalDest());
    EXPECT_FALSE(helper->isCloudDest());
}

TEST(IoHelperFactoryTest, RefusesDestinationsItCannotServe)
{
    using dedup_test::RemoteAuthIoHelper;
    // Takes an int so that values outside the enum's valid types, such as 0 and 8, can be passed
    // as well.
    const auto factoryError = [](int type) {
        return messageOf<orvik::exception::InvalidArgument>([&] {
            IoHelper::factory(RemoteAuthIoHelper::remoteAuthInfo(static_cast<orvik::AuthInfo::AuthType>(type)),
                              orvik::Path(), IoHelper::Mode::Default);
        });
    };
    // S3 and Azure are recognised types, but this overload gets no context, so they fail for that
    // reason and not as invalid types.
    EXPECT_THAT(factoryError(orvik::AuthInfo::S3), HasSubstr("context is required for cloud io helper"));
    EXPECT_THAT(factoryError(orvik::AuthInfo::Azure), HasSubstr("context is required for cloud io helper"));
    EXPECT_THAT(factoryError(0), HasSubstr("invalid auth type[0]"));
    EXPECT_THAT(factoryError(8), HasSubstr("invalid auth type[8]"));
}

// A fixed-size record kind for the reader below.
class PairHeader : public DedupEngine::RecordHeader {
public:
    static constexpr DedupEngine::MagicType Magic = DedupEngine::makeMagic("IoPr");
    // Used for a new file; the constructor below loads the header from an open file instead, with
    // the same magic.
    PairHeader() : RecordHeader(Magic, 0, 0) {}
    explicit PairHeader(const orvik::ScopedFd& fd)
        : RecordHeader(fd, Magic, DedupEngine::DefaultVersion(), DedupEngine::OpenAction::Read)
    {}
    // The reader steps by this length, so it must match the two bytes given to each write below.
    size_t getRecordLength() const override { return 2; }
};

TEST(RemoteAuthIoHelperTest, ReportsARemoteDestinationAndServesLocalFiles)
{
    palisor::testing::TempDir dir;
    DedupEngine::RecordWrite writer(dir / "pairs", std::make_unique<PairHeader>());
    writer.write("ab", 2);
    writer.write("cd", 2);
    // The records have to be flushed before the iterator opens the file by path.
    writer.flush(false);

    const auto helper = std::make_shared<dedup_test::RemoteAuthIoHelper>(orvik::Path(dir.path()));
    EXPECT_EQ(helper->getAuthType(), orvik::AuthInfo::Krt);
    // Local and cloud are not opposites: a Krt destination is neither.
    EXPECT_FALSE(helper->isLocalDest());
    EXPECT_FALSE(helper->isCloudDest());

    // The iterator gets its file from the helper, not by opening the path itself, and that is what
    // the counters make visible.
    DedupEngine::RecordIterator it(
        dir / "pairs", helper, [](const orvik::ScopedFd& fd) { return std::make_unique<PairHeader>(fd); }, 0);
    std::string seen;
    for (; !it.isEnd(); it.advance()) {
        seen.append(it.data(), 2);
    }
    EXPECT_EQ(seen, "abcd");
    // Reading the whole file takes one call to the cached reader and none to the latest one.
    EXPECT_EQ(helper->cachedReaders(), 1);
    EXPECT_EQ(helper->latestReaders(), 0);

    // Forwarding goes through the virtual table: the Io readers reach the overridden Fd reader.
    helper->getCachedSequenceIdScopedIoReader(dir / "pairs", FileType::Default);
    // A cached Io reader was requested, yet the latest count moves from 0 to 1: for this type the
    // call ends in the overridden latest Fd reader.
    EXPECT_EQ(helper->latestReaders(), 1);
}

} // namespace
