// The state file of a file state machine and the identity of the process that owns its record:
// a 64-byte header (magic of the machine, data CRC at 8, data length at 12) and a JSON body.
#pragma once

#include <sys/types.h>

#include <string>

#include "orvik/path.h"
#include "zelmdedup-engine/repository_file_header.h"

namespace orvik {
class ScopedFd;
}

namespace DedupEngine::FileStateMachine {

// The calling process as a state record names it.
pid_t currentPid();
const std::string& currentCommand();

// The body behind a validated header; its stored length must fit in the file.
std::string readStateBody(const orvik::ScopedFd& file, const RepoJsonFileHeader& header);
// Replaces the state file atomically (synced sibling renamed into place).
void writeStateFile(const orvik::Path& path, RepoJsonFileHeader& header, const std::string& body);
// A new empty lock file; an existing one is refused.
void createFlockFile(const orvik::Path& flockPath);

} // namespace DedupEngine::FileStateMachine
