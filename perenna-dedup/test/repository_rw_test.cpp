#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/path.h"
#include "palisor/testing/isolation.h"
#include "zelmdedup-engine/repository/repository_rw.h"

using namespace DedupEngine;
namespace fs = std::filesystem;

namespace {

struct TestConfig {
    bool fail = false;
    std::chrono::milliseconds hold{0};
};

// Records each creation step as one line of a file in the root, so other processes can count them.
class RecordingRepository : public RepositoryRw<TestConfig> {
public:
    using RepositoryRw::RepositoryRw;

    bool create(const TestConfig& config) { return _lockedCreate(config); }
    void prepare(const orvik::Path& base, const std::vector<std::string>& folders) const
    {
        _prepareFolders(base, folders);
    }

    int creations() const { return countLines("created"); }
    int removals() const { return countLines("removed"); }

protected:
    void _create(const TestConfig& config) override
    {
        append("created");
        std::this_thread::sleep_for(config.hold);
        if (config.fail) {
            throw std::runtime_error("create failed");
        }
    }

    void _remove() override { append("removed"); }

private:
    void append(const std::string& name) const
    {
        std::ofstream(fs::path(getRootPath().str()) / name, std::ios::app) << "x\n";
    }

    int countLines(const std::string& name) const
    {
        std::ifstream in(fs::path(getRootPath().str()) / name);
        int lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        return lines;
    }
};

const std::string kRoot = "/tmp/repo-under-test";

fs::path lockPathOf(const std::string& root)
{
    return fs::path("/tmp/perennial/repo_lock") / (orvik::getMD5Hex(root) + "_create_repo.lock");
}

// The repository lock lives under the fixed /tmp, so every case runs over a private tmpfs there.
void inPrivateTmp(const std::function<void(RecordingRepository&)>& body)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
        fs::create_directory(kRoot);
        RecordingRepository repository{orvik::Path(kRoot)};
        body(repository);
    });
}

} // namespace

TEST(RepositoryRwTest, CreatesOnceAndMarksCreated)
{
    inPrivateTmp([](RecordingRepository& repository) {
        EXPECT_FALSE(repository.isRepositoryCreated());
        EXPECT_TRUE(repository.create({}));
        EXPECT_TRUE(fs::is_regular_file(kRoot + "/.fully_created"));
        EXPECT_TRUE(repository.isRepositoryCreated());
        EXPECT_TRUE(fs::is_regular_file(lockPathOf(kRoot)));

        EXPECT_FALSE(repository.create({}));
        EXPECT_EQ(repository.creations(), 1);
    });
}

TEST(RepositoryRwTest, FailedCreationLeavesNoMarkerAndIsRepeated)
{
    inPrivateTmp([](RecordingRepository& repository) {
        EXPECT_THROW(repository.create({.fail = true}), std::runtime_error);
        EXPECT_FALSE(repository.isRepositoryCreated());

        EXPECT_TRUE(repository.create({}));
        EXPECT_EQ(repository.creations(), 2);
        EXPECT_TRUE(repository.isRepositoryCreated());
    });
}

TEST(RepositoryRwTest, RemoveRunsAlwaysAndDeletesTheMarkerLast)
{
    inPrivateTmp([](RecordingRepository& repository) {
        repository.remove();
        EXPECT_EQ(repository.removals(), 1);
        EXPECT_FALSE(repository.isRepositoryCreated());

        ASSERT_TRUE(repository.create({}));
        repository.remove();
        EXPECT_EQ(repository.removals(), 2);
        EXPECT_FALSE(repository.isRepositoryCreated());
        EXPECT_TRUE(fs::is_directory(kRoot));
        EXPECT_TRUE(repository.create({}));
    });
}

TEST(RepositoryRwTest, LockDirectoryRemovedBetweenOperationsIsMadeAgain)
{
    inPrivateTmp([](RecordingRepository& repository) {
        ASSERT_TRUE(repository.create({}));
        fs::remove_all("/tmp/perennial");
        repository.remove();
        EXPECT_TRUE(fs::is_regular_file(lockPathOf(kRoot)));
        EXPECT_EQ(fs::status(lockPathOf(kRoot)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    });
}

TEST(RepositoryRwTest, ConcurrentProcessesCreateExactlyOnce)
{
    inPrivateTmp([](RecordingRepository& repository) {
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 2; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                char byte;
                // Both start together once the parent closes the gate.
                (void)::read(gate[0], &byte, 1);
                int code = 2;
                try {
                    code = repository.create({.hold = std::chrono::milliseconds(100)}) ? 1 : 0;
                } catch (...) {
                }
                ::_exit(code);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);

        int created = 0;
        int skipped = 0;
        for (const pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            created += WEXITSTATUS(status) == 1;
            skipped += WEXITSTATUS(status) == 0;
        }
        EXPECT_EQ(created, 1);
        EXPECT_EQ(skipped, 1);
        EXPECT_EQ(repository.creations(), 1);
        EXPECT_TRUE(repository.isRepositoryCreated());
    });
}

TEST(RepositoryRwTest, PrepareFoldersMakesMissingLevelsAndKeepsContent)
{
    inPrivateTmp([](RecordingRepository& repository) {
        const orvik::Path base(kRoot);
        repository.prepare(base, {"a/b", "c"});
        std::ofstream(kRoot + "/a/b/keep") << "x";
        repository.prepare(base, {"a/b", "a/b/d", "c"});
        EXPECT_TRUE(fs::is_directory(kRoot + "/a/b/d"));
        EXPECT_TRUE(fs::is_directory(kRoot + "/c"));
        EXPECT_TRUE(fs::is_regular_file(kRoot + "/a/b/keep"));
    });
}
