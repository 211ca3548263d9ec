#pragma once

// Stage streams over agent repositories stored with other algorithms than the default ones.

#include <memory>
#include <string>

#include "agent_destination.h"
#include "module/engine_state.h"
#include "stage_stream.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/repository/storage_algorithm.h"

namespace agent_test {

// The engine over an agent repository made at `root` with `algorithm`.
inline std::unique_ptr<DedupAgent::EngineState> engineOver(const std::string& root,
                                                           const DedupEngine::StorageAlgorithm& algorithm)
{
    DedupEngine::RepositoryAgent(orvik::Path(root))
        .create(algorithm, orvik::AgentRepoType::FS, orvik::AuthInfo::Krt, DedupEngine::DedupSource::Server);
    return std::make_unique<DedupAgent::EngineState>(
        orvik::Path(root), DedupAgent::StreamOperationMode{true, DedupAgent::BackupFileMode::Normal},
        orvik::AuthInfo::Krt, [](bool) {});
}

// A stream of a repository that stores its chunks uncompressed.
class UncompressedStreamTest : public StageStreamTest {
protected:
    void SetUp() override
    {
        _es = engineOver(_root.path(), {DedupEngine::CompressAlgorithm::NONE, DedupEngine::EncryptAlgorithm::NONE});
        _stream = std::make_unique<DedupAgent::StreamState>(*_es, krtDestination(_server.port()), nullptr);
        _stream->progress().add(orvik::Path(FilePath));
    }
};

} // namespace agent_test
