// The repository stream of one running backup task: the operations a backup calls, in the order a backup calls
// them, and the state every implementation carries. The stream helper of the appliance implements it.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvik/threads/annotated_mutex.h"
#include "orvik/transfer_agent/rate_limiter.h"
#include "zelmdedup-agent/backup/crypto_key_store.h"

namespace Helper {

class Stream {
public:
    using StopCondition = std::function<bool()>;
    // (total written size, changed block size)
    using ProgressCallback = std::function<void(uint64_t, uint64_t)>;

    // The main account id of the stored connection, the running task's dedup stream token, and the private key
    // and credential id (the device token "id") of the credential store.
    Stream(std::string mainAccountId, std::string streamToken, std::string privateKey, std::string deviceId);
    virtual ~Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Both may be installed from another thread while an operation runs; the stream reads them under its lock.
    void setStopCondition(StopCondition stopCondition);
    void setProgressCallback(ProgressCallback progressCallback);

    virtual Json::Value getResumeTask(const std::string& certificate) = 0;
    virtual bool waitResumeTaskReady(int maxWaitSeconds, int retries) = 0;
    virtual bool suspend() = 0;
    // False when the statistics cannot be had; logged, but for a stream the stop gave up (see givenUpAtStop).
    virtual bool getStatistics(Json::Value& out) = 0;
    // The stop's bound ended a wait on the worker: the stream was given up, which was logged once.
    virtual bool givenUpAtStop() { return false; }
    virtual void createStream(DedupAgent::CryptoKeyStorePtr keyStore, const std::string& certificate) = 0;
    virtual bool waitStreamInit(int timeoutMilli, int retries) = 0;
    virtual void prepareRepository(const std::string& repositoryPath, bool& created) = 0;
    virtual void refreshProgress() = 0;
    virtual void changeUploadRate(const std::vector<orvik::TimeRate>& rates) = 0;
    virtual bool hasOpenFile() = 0;
    virtual void resetFile() = 0;
    virtual void openFile(const std::string& path, const std::string& referencePath, bool forceReference,
                          bool resume) = 0;
    virtual void write(uint64_t offset, uint64_t length, const char* data, bool used, bool changed) = 0;
    virtual void checkpoint(uint64_t fileSize, const std::string& packedNtfsPreloadOffset, uint64_t& transferSize,
                            uint64_t& dedupSize) = 0;

protected:
    // True when a stop condition is installed and it says stop.
    bool stopRequested() const;
    bool hasProgressCallback() const;
    // Nothing without a progress callback.
    void reportProgress(uint64_t totalWrittenSize, uint64_t changedBlockSize) const;

private:
    // Guards the two callbacks, never held while one runs.
    mutable orvik::threads::Mutex _callbackMutex;
    StopCondition _stopCondition ORVIK_GUARDED_BY(_callbackMutex);

protected:
    // Set by the implementation under its own lock.
    std::string openedFilePath;
    std::string repositoryPath;
    const std::string streamToken;
    const std::string mainAccountId;
    const std::string privateKey;
    const std::string deviceId;

private:
    ProgressCallback _progressCallback ORVIK_GUARDED_BY(_callbackMutex);
};

// The stream helper of the appliance for the four strings, in the constructor's order. The caller owns it.
std::unique_ptr<Stream> createStreamHelper(const std::string& mainAccountId, const std::string& streamToken,
                                           const std::string& privateKey, const std::string& deviceId);

} // namespace Helper
