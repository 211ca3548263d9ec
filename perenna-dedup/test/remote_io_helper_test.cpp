/*
 * Drives RemoteIoHelper against a loopback backup server and checks what it serves, what it
 * refuses and how it handles its temporary folder. A destination and a repository base go into the
 * constructor or into IoHelper::factory; the helper then hands out readers that fetch file content
 * over the data channel and may live longer than the helper itself. Every test body goes through
 * inPrivateTmp, because the folders are made under a fixed path in /tmp.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "io_helper/remote_io_helper.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/resource_context/dedup_resource_context.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/data_channel_destination.h"
#include "transfer_data.pb.h"
#include "zelmdedup-engine/io_helper/io_helper.h"

namespace {

using dedup_test::dataChannelDestination;
using DedupEngine::IoHelper;
using DedupEngine::RemoteIoHelper;
using palisor::testing::messageOf;
using FileType = orvik::Grpc::DataChannel::RequestFileType;
using orvik::AuthInfo;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Readers are asked for paths below this base, and the server knows the file by the rest:
// /pv/repo/comp/7 is comp/7 there.
constexpr const char* RepoBase = "/pv/repo";
constexpr const char* AccountTmp = "/tmp/perennial/remote-account";

std::string patterned(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // i * 131 alone repeats every 256 bytes and would make all full 1 MiB pages alike. The
        // second term shifts the values from page to page, so byte 0 is 0 but the byte at 1 MiB is
        // 132, and a mixed-up page shows.
        bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
    }
    return bytes;
}

std::vector<fs::path> helperFolders()
{
    std::vector<fs::path> found;
    // Throws if the account directory is missing, so a helper must have been made first.
    for (const fs::directory_entry& entry : fs::directory_iterator(AccountTmp)) {
        found.push_back(entry.path());
    }
    return found;
}

// The helper makes its folders under /tmp: each test runs in a private /tmp with its own server.
void inPrivateTmp(const std::function<void(palisor::testing::LoopbackBackupServer&)>& body)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
        // Made inside the callback, so it outlives the helpers and readers local to the body.
        palisor::testing::LoopbackBackupServer server;
        body(server);
    });
}

TEST(RemoteIoHelperTest, ReadersReturnTheServerFileAndOutliveTheirHelper)
{
    inPrivateTmp([](palisor::testing::LoopbackBackupServer& server) {
        // Three and a half 1 MiB pages, so reads cross pages and end in a partial one.
        const std::string bucket = patterned((7u << 20) / 2 + 123);
        // Skipping 17 bytes keeps the content from being a prefix of bucket, so a reply with the
        // wrong file is noticed.
        const std::string composition = patterned(5000).substr(17);
        server.dataChannel().putFile("chunks/bucket/0/1", bucket);
        server.dataChannel().putFile("comp/7", composition);

        // This tree opens no channel to a Vault destination, so the factory is only asked for its helper.
        EXPECT_NE(dynamic_cast<RemoteIoHelper*>(
                      IoHelper::factory(dataChannelDestination(AuthInfo::Vault, server.port()), RepoBase,
                                        IoHelper::Mode::Persistent, orvik::DedupResourceContext("remote-account", 3))
                          .get()),
                  nullptr);

        // Declared outside the loop so that the reader survives the helper that made it, which
        // goes away at the end of each pass.
        std::unique_ptr<orvik::ScopedIo> bucketReader;
        for (const AuthInfo::AuthType type : {AuthInfo::Krt, AuthInfo::PeerKrt}) {
            SCOPED_TRACE(type);
            const auto helper =
                IoHelper::factory(dataChannelDestination(type, server.port()), RepoBase, IoHelper::Mode::OnDemand);
            ASSERT_NE(dynamic_cast<RemoteIoHelper*>(helper.get()), nullptr);
            EXPECT_EQ(helper->getAuthType(), type);
            helper->syncMetaCache("/pv/repo/anything");
            bucketReader = helper->getLatestSequenceIdScopedIoReader("/pv/repo/chunks/bucket/0/1", FileType::Bucket);
            const auto compReader = helper->getCachedSequenceIdScopedIoReader("/pv/repo/comp/7", FileType::Composition);
            EXPECT_EQ(compReader->getSize(), composition.size());
            std::string read(composition.size(), '\0');
            EXPECT_EQ(compReader->securePread(read.data(), read.size(), 0), read.size());
            EXPECT_EQ(read, composition);
        }

        // The last helper is gone; its reader keeps the pool and the page cache.
        ASSERT_EQ(bucketReader->getSize(), bucket.size());
        std::string whole(bucket.size(), '\0');
        EXPECT_EQ(bucketReader->pread(whole.data(), whole.size(), 0), whole.size());
        // Compared as a bool so that a failure does not print megabytes.
        EXPECT_TRUE(whole == bucket);
        // The offsets are the start, a piece that crosses into the second page, the start of the
        // partial last page, and the final 5 bytes, where the length is cut to what is left.
        for (const uint64_t offset : {uint64_t{0}, uint64_t{(1u << 20) - 10}, uint64_t{3u << 20}, bucket.size() - 5}) {
            std::string piece(std::min<uint64_t>(64 << 10, bucket.size() - offset), '\0');
            EXPECT_EQ(bucketReader->pread(piece.data(), piece.size(), offset), piece.size());
            EXPECT_TRUE(piece == bucket.substr(offset, piece.size())) << offset;
        }
    });
}

TEST(RemoteIoHelperTest, RefusesWhatTheDataChannelCannotServe)
{
    inPrivateTmp([](palisor::testing::LoopbackBackupServer& server) {
        const AuthInfo destination = dataChannelDestination(AuthInfo::Krt, server.port());
        RemoteIoHelper helper(destination, RepoBase);
        for (const FileType type : {FileType::Default, FileType::Collection, FileType::SaasExtraFile}) {
            EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>(
                            [&] { helper.getLatestSequenceIdScopedIoReader("/pv/repo/x", type); }),
                        HasSubstr("Invalid File Type [" + orvik::Grpc::DataChannel::RequestFileType_Name(type) + "]"));
        }
        // Readers based on a file descriptor are refused even for Bucket and Composition, which
        // the ScopedIo readers accept.
        for (const FileType type : {FileType::Bucket, FileType::Composition, FileType::Default}) {
            EXPECT_THAT(
                messageOf<orvik::exception::NoImplement>([&] { helper.getScopedFdReader("/pv/repo/x", 1, type); }),
                HasSubstr("not implemented"));
            EXPECT_THROW(helper.getCachedSequenceIdScopedFdReader("/pv/repo/x", type), orvik::exception::NoImplement);
            EXPECT_THROW(helper.getLatestSequenceIdScopedFdReader("/pv/repo/x", type), orvik::exception::NoImplement);
        }

        // The base is checked ahead of the type: Default is itself refused above, yet the message
        // here is about the base.
        RemoteIoHelper withoutBase(destination, orvik::Path());
        EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>(
                        [&] { withoutBase.getCachedSequenceIdScopedIoReader("/pv/repo/x", FileType::Default); }),
                    HasSubstr("Using getScopedIoReader with no cache base setting"));

        EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>(
                        [&] { RemoteIoHelper(dataChannelDestination(AuthInfo::S3, server.port()), RepoBase); }),
                    HasSubstr("RemoteIoHelper::RemoteIoHelper authType[5] is not correct"));
        // helper and withoutBase are still alive and own one folder each; a third would be left
        // over from the S3 attempt, whose constructor threw.
        EXPECT_EQ(helperFolders().size(), 2u) << "the refused helper removed its folder again";

        // Missing on the server: the data channel's error reaches the caller.
        palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
        EXPECT_THROW(helper.getLatestSequenceIdScopedIoReader("/pv/repo/missing", FileType::Bucket),
                     orvik::exception::server::GrpcNotFound);
    });
}

TEST(RemoteIoHelperTest, EachHelperOwnsAPrivateFolderUnderTheAccountDirectory)
{
    inPrivateTmp([](palisor::testing::LoopbackBackupServer& server) {
        const AuthInfo destination = dataChannelDestination(AuthInfo::Vault, server.port());
        // On the heap so that it can be destroyed below while second lives on.
        auto first = std::make_unique<RemoteIoHelper>(destination, RepoBase);
        const RemoteIoHelper second(destination, RepoBase);
        EXPECT_NE(first->getTmpFolder(), second.getTmpFolder());
        for (const RemoteIoHelper* helper : std::vector<const RemoteIoHelper*>{first.get(), &second}) {
            const fs::path folder = helper->getTmpFolder().str();
            EXPECT_EQ(folder.parent_path(), fs::path(AccountTmp));
            EXPECT_THAT(folder.filename().string(), ::testing::MatchesRegex("ioHelper\\.[A-Za-z0-9]{6}"));
            struct stat st {};
            ASSERT_EQ(::stat(folder.c_str(), &st), 0);
            // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly
            // read, write and search for the owner.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        struct stat account {};
        ASSERT_EQ(::stat(AccountTmp, &account), 0);
        // 022 selects the write bits of group and others; reading is not restricted here.
        EXPECT_EQ(account.st_mode & 022, 0u) << "nobody else may write the account directory";

        const fs::path firstFolder = first->getTmpFolder().str();
        first.reset();
        EXPECT_FALSE(fs::exists(firstFolder));
        EXPECT_TRUE(fs::exists(second.getTmpFolder().str()));
    });
}

TEST(RemoteIoHelperTest, AccountDirectoriesThatOthersControlAreRefused)
{
    inPrivateTmp([](palisor::testing::LoopbackBackupServer& server) {
        // As an account name, .. would turn /tmp/perennial/.. into /tmp and put the folder outside
        // the directory meant for it.
        EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>(
                        [&] { RemoteIoHelper(dataChannelDestination(AuthInfo::Krt, server.port(), ".."), RepoBase); }),
                    HasSubstr("invalid path component[..]"));

        fs::create_directories("/tmp/elsewhere");
        fs::create_directories("/tmp/perennial");
        // The account directory already exists as a link to another place, and the helper must
        // refuse it instead of following it.
        fs::create_directory_symlink("/tmp/elsewhere", AccountTmp);
        EXPECT_THROW(RemoteIoHelper(dataChannelDestination(AuthInfo::Krt, server.port()), RepoBase),
                     orvik::exception::NoPerm);
        // Nothing may be left behind at the link's target.
        EXPECT_TRUE(fs::is_empty("/tmp/elsewhere"));
    });
}

} // namespace
