// A repository stream whose base state alone is looked at: every operation throws.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "helper/stream.h"

namespace service_test {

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

} // namespace service_test
