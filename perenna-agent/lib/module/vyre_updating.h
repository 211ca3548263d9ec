// Tells the backup server what a stored bucket means: for every file range the bucket completed,
// the range's composition, the file's new charge ranges and, at its end, the file's size. Also
// uploads the fingerprints of new chunks when the agent or nobody deduplicates, keeps the stream's
// progress and, when copying a repository, records where each copied chunk went.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module/state_module.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/util/chunk_address.h"

namespace DedupAgent {

class VyreUpdatingModule : public StateModule {
public:
    // The file whose ranges are being recorded.
    struct CWFile {
        OpenedFilePtr opFile;
        // How many of the file's charge ranges were sent already.
        uint32_t lastIdxChargeInfo = 0;
        // End of the last range recorded.
        uint64_t offset = 0;
    };

    // `mapLength` consecutive chunks of the copied repository from `srcChunkAddr` on now live from
    // `dstChunkAddr` on.
    struct AddressTranslateMapping {
        DedupEngine::ChunkAddress srcChunkAddr;
        DedupEngine::ChunkAddress dstChunkAddr;
        uint64_t mapLength = 0;
    };
    using AddressTranslateMappings = std::vector<AddressTranslateMapping>;

    explicit VyreUpdatingModule(StreamState& streamState);
    ~VyreUpdatingModule() override;

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob&) override {}
    void prepareResume() override {}
    std::string info() override { return ""; }

private:
    // Done bytes of the job.
    uint64_t _run(const UpdatingJob& job);
    // Opens the composing job's file, or checks that it is the open one.
    void _checkFile(const ComposingJob& composing);
    // Returns the done bytes of the range.
    uint64_t _processSegments(const ComposingJob& composing, AddressTranslateMappings& mappings);
    void _uploadFingerprint(const ComposingJob& composing);
    uint64_t _writeUpdate(const Grpc::BackupApi::WriteFile_Request& request);
    void _updateTranslationTable(const AddressTranslateMappings& mappings);

    Grpc::BackupApi _backupApi;
    std::optional<CWFile> _pFile;
    bool _isGrpcWriteUpdateFailed = false;
};

} // namespace DedupAgent
