// The state every repository stream carries: the four strings of its task and the two callbacks a backup installs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "helper/stream.h"

namespace {

// Only the base's state is looked at; no operation of a stream is run.
class StateOnlyStream : public Helper::Stream {
public:
    using Helper::Stream::Stream;

    Json::Value getResumeTask(const std::string&) override { throw std::logic_error("not run"); }
    bool waitResumeTaskReady(int, int) override { throw std::logic_error("not run"); }
    bool suspend() override { throw std::logic_error("not run"); }
    bool getStatistics(Json::Value&) override { throw std::logic_error("not run"); }
    void createStream(DedupAgent::CryptoKeyStorePtr, const std::string&) override { throw std::logic_error("not run"); }
    bool waitStreamInit(int, int) override { throw std::logic_error("not run"); }
    void prepareRepository(const std::string&, bool&) override { throw std::logic_error("not run"); }
    void refreshProgress() override { throw std::logic_error("not run"); }
    void changeUploadRate(const std::vector<orvik::TimeRate>&) override { throw std::logic_error("not run"); }
    bool hasOpenFile() override { throw std::logic_error("not run"); }
    void resetFile() override { throw std::logic_error("not run"); }
    void openFile(const std::string&, const std::string&, bool, bool) override { throw std::logic_error("not run"); }
    void write(uint64_t, uint64_t, const char*, bool, bool) override { throw std::logic_error("not run"); }
    void checkpoint(uint64_t, const std::string&, uint64_t&, uint64_t&) override { throw std::logic_error("not run"); }

    using Helper::Stream::hasProgressCallback;
    using Helper::Stream::reportProgress;
    using Helper::Stream::stopRequested;

    std::vector<std::string> strings() const
    {
        return {mainAccountId, streamToken, privateKey, deviceId, openedFilePath, repositoryPath};
    }
};

TEST(StreamBase, KeepsTheFourStringsInTheirRolesAndStartsWithoutCallbacksOrPaths)
{
    StateOnlyStream stream("account-7", "stream-token", "private-key", "device-token");
    EXPECT_EQ(stream.strings(),
              (std::vector<std::string>{"account-7", "stream-token", "private-key", "device-token", "", ""}));
    EXPECT_FALSE(stream.stopRequested());
    EXPECT_FALSE(stream.hasProgressCallback());
    stream.reportProgress(1, 2); // nothing installed: nothing to call
}

TEST(StreamBase, ASecondCallbackReplacesTheFirst)
{
    StateOnlyStream stream("a", "t", "k", "d");
    std::vector<std::pair<int, std::pair<uint64_t, uint64_t>>> reports;
    stream.setProgressCallback([&](uint64_t total, uint64_t changed) { reports.push_back({1, {total, changed}}); });
    stream.setProgressCallback([&](uint64_t total, uint64_t changed) { reports.push_back({2, {total, changed}}); });
    stream.reportProgress(4096, 512);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (std::pair<int, std::pair<uint64_t, uint64_t>>{2, {4096, 512}}));

    stream.setStopCondition([] { return false; });
    EXPECT_FALSE(stream.stopRequested());
    stream.setStopCondition([] { return true; });
    EXPECT_TRUE(stream.stopRequested());
}

} // namespace
