// The repository stream of one running backup task at the appliance: the local repository, the login built from
// the stored connection, certificate and proxy settings, the backup stream of the agent library, its one open file
// and the server's resume task. Every operation holds the helper's one mutex for its whole length, waits included;
// the stop condition and the progress callback run under it and must not call the helper.
#pragma once

#include <memory>
#include <optional>

#include "helper/stream.h"
#include "orvik/authinfo.h"
#include "zelmdedup-agent/backup/backup_task.h"
#include "zelmdedup-agent/backup/dedup_file.h"
#include "zelmdedup-agent/backup/stream.h"

namespace KSR {

class StreamHelper : public Helper::Stream {
public:
    StreamHelper(const std::string& mainAccountId, const std::string& streamToken, const std::string& privateKey,
                 const std::string& deviceId);
    // Drops, in order, the resume task, the file (a file never closed cancels the stream), the stream and the login.
    ~StreamHelper() override;

    // {"has_value": false}, or also "path", "referencePath", "offset" and "closed" of the interrupted file.
    Json::Value getResumeTask(const std::string& certificate) override;
    // `maxWaitSeconds` per wait of the server's job queue; a negative `retries` has no limit.
    bool waitResumeTaskReady(int maxWaitSeconds, int retries) override;
    bool suspend() override;
    bool getStatistics(Json::Value& out) override;
    bool givenUpAtStop() override;
    // A second call changes nothing.
    void createStream(DedupAgent::CryptoKeyStorePtr keyStore, const std::string& certificate) override;
    // `timeoutMilli` per wait; running out of retries ends with true, as a finished initialisation does.
    bool waitStreamInit(int timeoutMilli, int retries) override;
    void prepareRepository(const std::string& repositoryPath, bool& created) override;
    void refreshProgress() override;
    void changeUploadRate(const std::vector<orvik::TimeRate>& rates) override;
    bool hasOpenFile() override;
    void resetFile() override;
    void openFile(const std::string& path, const std::string& referencePath, bool forceReference, bool resume) override;
    // Data in pieces of at most 2 MiB; a range not in use as one hole; a used, unchanged range not at all.
    void write(uint64_t offset, uint64_t length, const char* data, bool used, bool changed) override;
    // The two sizes are written only when the stream's statistic arrives with the finished checkpoint.
    void checkpoint(uint64_t fileSize, const std::string& packedNtfsPreloadOffset, uint64_t& transferSize,
                    uint64_t& dedupSize) override;

private:
    void buildLoginIfAbsent(const std::string& certificate) ORVIK_REQUIRES(_mutex);
    void progressStep() ORVIK_REQUIRES(_mutex);
    void throwIfStopped(const char* during) const ORVIK_REQUIRES(_mutex);
    void throwIfNoFile() const ORVIK_REQUIRES(_mutex);

    orvik::threads::Mutex _mutex;
    std::optional<orvik::AuthInfo> _authInfo ORVIK_GUARDED_BY(_mutex);
    DedupAgent::Backup::StreamPtr _stream ORVIK_GUARDED_BY(_mutex);
    std::unique_ptr<DedupAgent::Backup::DedupFile> _file ORVIK_GUARDED_BY(_mutex);
    std::unique_ptr<DedupAgent::Backup::ResumeTask> _resumeTask ORVIK_GUARDED_BY(_mutex);
};

} // namespace KSR
