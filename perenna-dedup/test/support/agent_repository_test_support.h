// An agent repository created for an agent-deduplicating destination, with the helpers the state
// machine tests share: staging committed and written files, and children that die by SIGKILL.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "orvik/path.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/repository/repository_agent.h"

namespace agent_repo_test {

namespace fs = std::filesystem;

inline DedupEngine::RepositoryAgent createAgentRepository(const std::string& root)
{
    DedupEngine::RepositoryAgent repository{orvik::Path(root)};
    repository.create(DedupEngine::StorageAlgorithm::CreateDefaultWithEncryptFlag(false), orvik::AgentRepoType::Device,
                      orvik::AuthInfo::VyreBackup, std::nullopt);
    return repository;
}

inline void putFile(const orvik::Path& path, const std::string& content)
{
    fs::create_directories(fs::path(path.str()).parent_path());
    palisor::testing::writeFile(path.str(), content);
}

// Runs `body` in a forked child that must end by SIGKILL (it raises it itself at the point the
// test wants); anything else fails the test. Nothing of the child's state is torn down.
inline void runUntilKilled(const std::function<void()>& body)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            body();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
}

inline bool isMissingOrEmpty(const orvik::Path& dir)
{
    return !fs::exists(dir.str()) || fs::is_empty(dir.str());
}

} // namespace agent_repo_test
