// Runs a compact rebuild of an agent repository against a backup server and kills itself with
// SIGKILL at the moment named, as a crash would end it there:
//   interrupted_rebuild <repository root> <server port> <moment>
// Moments: "area-written" (the first file synced into the rebuild area), "before-flush" (the
// sync before RebuildFlush), "between-renames" and "after-renames" (inside RebuildFlush),
// "clearing" (the first rename of RebuildClear). Exits 0 when the rebuild ran to its end.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "orvik/authinfo.h"
#include "orvik/os/fs_util.h"
#include "orvik/target_info.h"
#include "rebuild/compact_data_rebuilder.h"
#include "support/agent_destination.h"
#include "zelmdedup-agent/rebuild/agent_repository_rebuilder.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/repository_agent.h"

namespace {

using DedupEngine::FileStateMachine::AgentFileState;
using DedupEngine::FileStateMachine::AgentStateMachine;

std::string g_moment;
std::string g_root;

[[noreturn]] void die()
{
    ::kill(::getpid(), SIGKILL);
    ::_exit(99);
}

std::string pathOf(int fd)
{
    char link[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link));
    return length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string();
}

bool stateIs(AgentFileState state)
{
    const DedupEngine::RepositoryAgent repository{orvik::Path(g_root)};
    return AgentStateMachine::LoadFileStateInfo(repository.getFileStatePath()).fileState == state;
}

int onIo(orvik::os::IoCall call, orvik::os::FileHandle fd, size_t&)
{
    const DedupEngine::RepositoryAgent repository{orvik::Path(g_root)};
    if (g_moment == "area-written" && call == orvik::os::IoCall::Fsync &&
        pathOf(fd).find(repository.getDataRebuildPath().str() + "/") == 0) {
        die();
    }
    if (g_moment == "before-flush" && call == orvik::os::IoCall::Syncfs &&
        DedupEngine::CommitBucketIdFile(repository.getDataRebuildPath().join("@data")).getFilePath().exists()) {
        die();
    }
    if (g_moment == "clearing" && call == orvik::os::IoCall::Rename && stateIs(AgentFileState::RebuildClear)) {
        die();
    }
    return 0;
}

void onFlushStep(size_t stepsDone)
{
    if ((g_moment == "between-renames" && stepsDone == 1) || (g_moment == "after-renames" && stepsDone == 2)) {
        die();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <repository root> <server port> <moment>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    g_moment = argv[3];
    orvik::os::setIoFaultHook(&onIo);
    DedupEngine::FileStateMachine::setFlushStepHook(&onFlushStep);
    try {
        DedupAgent::AgentRepositoryRebuilder(DedupEngine::RepositoryAgent(orvik::Path(g_root)),
                                             agent_test::krtDestination(std::stoi(argv[2])),
                                             orvik::TargetInfo{"host", "h-1"})
            .rebuild<DedupAgent::CompactDataRebuilder>(AgentFileState::Ready, std::nullopt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rebuild failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
