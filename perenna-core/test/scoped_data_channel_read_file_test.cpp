// Starts threads: the loopback server's and concurrent readers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "orvik/cache"
#include "orvik/data_channel/scoped_data_channel_read_file.h"
#include "orvik/exception/exception"
#include "orvik/utility"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/data_channel_log.h"
#include "support/grpc_destination.h"
#include "support/thrown.h"

namespace {

using core_test::conversation;
using core_test::patterned;
using orvik::AuthInfo;
using orvik::ScopedDataChannelReadFile;
using Lines = std::vector<std::string>;
namespace DataChannel = orvik::Grpc::DataChannel;

constexpr size_t PageShift = 12;
constexpr size_t Page = size_t{1} << PageShift;

class ScopedReadFileTest : public ::testing::Test {
protected:
    ScopedDataChannelReadFile openFile(const std::string& path)
    {
        return ScopedDataChannelReadFile(path, pool, cache, DataChannel::Bucket);
    }
    // The READ_REQUESTs the server saw.
    Lines reads() const
    {
        Lines found;
        for (const std::string& line : conversation(channel)) {
            if (line.find("READ_REQUEST") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    palisor::testing::LoopbackBackupServer server;
    palisor::testing::LoopbackDataChannel& channel = server.dataChannel();
    std::shared_ptr<orvik::DataChannelReadAgentPool> pool = std::make_shared<orvik::DataChannelReadAgentPool>(
        core_test::destination(AuthInfo::Krt, "127.0.0.1", server.port()));
    std::shared_ptr<orvik::CacheHelper> cache = std::make_shared<orvik::CacheHelper>(PageShift);
    const std::string source = patterned(40 * Page + 123);
};

TEST_F(ScopedReadFileTest, PreadOverFortyPagesEqualsTheSourceInPiecesOfSixteenPages)
{
    channel.putFile("bucket/40", source);
    const ScopedDataChannelReadFile file = openFile("bucket/40");
    EXPECT_EQ(file.getSize(), source.size());
    EXPECT_EQ(file.getPath(), orvik::Path("bucket/40"));

    std::string read(40 * Page, '\0');
    EXPECT_EQ(file.pread(read.data(), read.size(), 0), read.size());
    EXPECT_EQ(read, source.substr(0, read.size()));
    EXPECT_EQ(reads(),
              (Lines{"s1 READ_REQUEST 0+65536", "s1 READ_REQUEST 65536+65536", "s1 READ_REQUEST 131072+32768"}));

    // The tail, partly in the last page; then the same small range twice: one remote read.
    std::string tail(123, '\0');
    file.pread(tail.data(), tail.size(), 40 * Page);
    EXPECT_EQ(tail, source.substr(40 * Page));
    std::string small(10, '\0');
    file.pread(small.data(), small.size(), 5);
    file.pread(small.data(), small.size(), 5);
    EXPECT_EQ(small, source.substr(5, 10));
    EXPECT_EQ(reads().size(), 5u);
    EXPECT_EQ(reads().back(), "s1 READ_REQUEST 0+4096");
    EXPECT_EQ(channel.streams().size(), 1u) << "every borrow reused the parked stream";
}

TEST_F(ScopedReadFileTest, ReadAndLseekMoveOneReadPosition)
{
    channel.putFile("bucket/40", source);
    const ScopedDataChannelReadFile file = openFile("bucket/40");
    char buffer[10];
    EXPECT_EQ(file.read(buffer, 10), 10u);
    EXPECT_EQ(std::string(buffer, 10), source.substr(0, 10));
    EXPECT_EQ(file.lseek(-4, SEEK_CUR), 6u);
    EXPECT_EQ(file.secureRead(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), source.substr(6, 4));
    EXPECT_EQ(file.lseek(0, SEEK_END), source.size());
    EXPECT_EQ(file.lseek(5, 7), source.size()) << "an unknown whence leaves the position";
    EXPECT_EQ(file.lseek(Page, SEEK_SET), Page);
    EXPECT_EQ(file.securePread(buffer, 3, 2), 3u);
    EXPECT_EQ(std::string(buffer, 3), source.substr(2, 3));
}

TEST_F(ScopedReadFileTest, WritesAndDescriptorsAreRefused)
{
    channel.putFile("bucket/1", "x");
    const ScopedDataChannelReadFile file = openFile("bucket/1");
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([&] { file.write("y", 1); }),
              "Invalid Usage: ScopedDataChannelReadFile not support write");
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([&] { file.get(); }),
              "Invalid Usage: ScopedDataChannelReadFile not support get");
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([&] { file.fsync(); }),
              "Invalid Usage: ScopedDataChannelReadFile not support fsync");
}

TEST_F(ScopedReadFileTest, AFailedRemoteReadIsRetriedOnAReopenedStream)
{
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    channel.putFile("bucket/40", source);
    const ScopedDataChannelReadFile file = openFile("bucket/40");
    channel.endStreamAtMessage(1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting"));
    std::string read(2 * Page, '\0');
    file.pread(read.data(), read.size(), Page);
    EXPECT_EQ(read, source.substr(Page, 2 * Page));
    EXPECT_EQ(conversation(channel), (Lines{"s1 META_REQUEST 1 bucket/40", "s1 READ_REQUEST 4096+8192",
                                            "s2 META_REQUEST 1 bucket/40", "s2 READ_REQUEST 4096+8192"}));
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{1000000}));
}

TEST_F(ScopedReadFileTest, ConcurrentReadersOfSeveralFilesSeeTheirOwnBytes)
{
    std::vector<std::string> sources;
    for (uint32_t i = 0; i < 4; ++i) {
        sources.push_back(patterned(20 * Page + i, i + 7));
        channel.putFile("comp/" + std::to_string(i), sources.back());
    }
    std::vector<std::thread> readers;
    std::vector<std::string> results(8);
    for (size_t r = 0; r < results.size(); ++r) {
        readers.emplace_back([&, r] {
            const size_t index = r % sources.size();
            const ScopedDataChannelReadFile file("comp/" + std::to_string(index), pool, cache,
                                                 DataChannel::Composition);
            results[r].resize(file.getSize());
            // Backwards in pages, so that readers of one file overlap.
            for (size_t offset = file.getSize(); offset > 0;) {
                const size_t start = offset > Page ? offset - Page : 0;
                file.pread(results[r].data() + start, offset - start, start);
                offset = start;
            }
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (size_t r = 0; r < results.size(); ++r) {
        EXPECT_EQ(results[r], sources[r % sources.size()]) << r;
    }
}

} // namespace
