#include "zelmdedup-engine/file_state_machine/file_state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/process/process_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine::FileStateMachine {

namespace {

// Repository metadata: only the root-owned agent and worker read them.
constexpr mode_t FlockFileMode = 0600;
constexpr mode_t StateFileMode = 0600;

} // namespace

pid_t currentPid()
{
    return ::getpid();
}

const std::string& currentCommand()
{
    // The command name cannot change under a running process; a forked child shares it.
    static const std::string command = orvik::process::getProcCmd(::getpid());
    return command;
}

std::string readStateBody(const orvik::ScopedFd& file, const RepoJsonFileHeader& header)
{
    const uint64_t dataSize = header.getDataSize();
    const uint64_t fileSize = file.getSize();
    const uint64_t available = fileSize - std::min<uint64_t>(fileSize, IndexHeader::LENGTH);
    std::string body(static_cast<size_t>(std::min(dataSize, available)), '\0');
    const size_t readLength = body.empty() ? 0 : file.pread(body.data(), body.size(), IndexHeader::LENGTH);
    if (readLength < dataSize) {
        ORVIK_THROW(orvik::exception::DataCorrupt,
                    "Failed to read file state, size not enough read_len:[%zu], data_size[%zu]", readLength,
                    static_cast<size_t>(dataSize));
    }
    header.checkDataCrc(body.data(), body.size());
    return body;
}

void writeStateFile(const orvik::Path& path, RepoJsonFileHeader& header, const std::string& body)
{
    header.setData(body);
    const char* image = header.output();
    renameWrite(
        path, O_WRONLY | O_CREAT | O_TRUNC,
        [&](orvik::ScopedFd& file) {
            file.write(image, IndexHeader::LENGTH);
            file.write(body.data(), body.size());
        },
        StateFileMode);
}

void createFlockFile(const orvik::Path& flockPath)
{
    const orvik::ScopedFd file(flockPath, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                               FlockFileMode);
}

} // namespace DedupEngine::FileStateMachine
