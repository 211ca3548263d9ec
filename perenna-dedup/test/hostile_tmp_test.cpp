#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/path.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "path_expand/tmp.h"
#include "zelmdedup-engine/repository/trash_bin.h"
#include "zelmdedup-engine/util/config.h"

namespace Tmp = DedupEngine::PathExpand::Tmp;
namespace fs = std::filesystem;
using palisor::testing::kUnprivilegedId;

namespace {

constexpr const char* kVictim = "/tmp/victim";
constexpr const char* kCanary = "/tmp/victim/canary";

// A root-only directory with a canary file, where a redirected write would land.
void makeVictim()
{
    fs::create_directory(kVictim);
    ASSERT_EQ(::chmod(kVictim, 0700), 0);
    palisor::testing::writeFile(kCanary, "canary");
}

void expectVictimUntouched()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kVictim)) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"canary"});
    EXPECT_EQ(palisor::testing::readFile(kCanary), "canary");
}

// What the other user puts at a fixed path before root uses it.
struct Attack {
    std::string name;
    std::function<void(const std::string&)> plant;
};

std::vector<Attack> attacks()
{
    return {
        {"directory of the other user",
         [](const std::string& path) {
             ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
             ASSERT_EQ(::chown(path.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
         }},
        {"symbolic link to a root directory",
         [](const std::string& path) { fs::create_directory_symlink(kVictim, path); }},
        {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
        {"plain file", [](const std::string& path) { palisor::testing::writeFile(path, ""); }},
    };
}

// An item in /tmp of root, as the engine trashes.
std::string makeItem(int n)
{
    const std::string item = "/tmp/item" + std::to_string(n);
    fs::create_directories(item + "/sub");
    palisor::testing::writeFile(item + "/sub/data", "data");
    return item;
}

} // namespace

TEST(HostileTmpTest, TrashBinThatIsNotOursIsRefused)
{
    for (const Attack& attack : attacks()) {
        SCOPED_TRACE(attack.name);
        palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
            makeVictim();
            attack.plant(Tmp::getTrashBinForTmpPath().str());
            const std::string item = makeItem(0);
            EXPECT_THROW(DedupEngine::moveToTrashBin(orvik::Path(item), false, 0, Tmp::getTrashBinForTmpPath(), ""),
                         orvik::exception::Exception);
            EXPECT_TRUE(fs::exists(item + "/sub/data")) << "the item stays where it was";
            expectVictimUntouched();
        });
    }
}

TEST(HostileTmpTest, TrashBinIsRootOwnedAndPrivate)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        DedupEngine::moveToTrashBin(orvik::Path(makeItem(0)), false, 1, Tmp::getTrashBinForTmpPath(), "");
        struct stat st {};
        ASSERT_EQ(::lstat("/tmp/trashbin", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    });
}

// The other user flips /tmp/trashbin between a directory of its own and a link to a root directory
// while root trashes items: every item lands in a root-owned bin or stays, never in the victim.
TEST(HostileTmpTest, TrashBinSwapRaceIsHarmless)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        makeVictim();
        const pid_t attacker = ::fork();
        ASSERT_GE(attacker, 0);
        if (attacker == 0) {
            if (::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0) {
                ::_exit(1);
            }
            for (;;) {
                ::mkdir("/tmp/trashbin", 0777);
                ::rename("/tmp/trashbin", "/tmp/own");
                ::symlink(kVictim, "/tmp/trashbin");
                ::unlink("/tmp/trashbin");
                ::rmdir("/tmp/own");
            }
        }
        for (int round = 0; round < 1000; ++round) {
            try {
                DedupEngine::moveToTrashBin(orvik::Path(makeItem(round)), false, 1000, Tmp::getTrashBinForTmpPath(),
                                            "");
            } catch (const orvik::exception::Exception&) {
            }
        }
        ::kill(attacker, SIGKILL);
        ::waitpid(attacker, nullptr, 0);
        expectVictimUntouched();
        struct stat st {};
        if (::lstat("/tmp/trashbin", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != 0) {
            EXPECT_TRUE(fs::is_empty("/tmp/trashbin")) << "nothing of root went into the other user's directory";
        }
    });
}

TEST(HostileTmpTest, EngineConfigDirectoryIsOursOrRefused)
{
    for (const Attack& attack : attacks()) {
        SCOPED_TRACE(attack.name);
        palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
            makeVictim();
            Tmp::prepareGlobalLockBase();
            attack.plant("/tmp/perennial/config");
            EXPECT_THROW(Tmp::getGlobalConfigFilePath(), orvik::exception::Exception);
            expectVictimUntouched();
        });
    }
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        const orvik::Path file = Tmp::getGlobalConfigFilePath();
        EXPECT_EQ(file.str(), "/tmp/perennial/config/config.json");
        struct stat st {};
        ASSERT_EQ(::lstat("/tmp/perennial/config", &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        DedupEngine::ConfigWriter::UpdateFuseCacheEnable(file, true);
        DedupEngine::ConfigLoader::EraseAllCacheConfig();
        EXPECT_EQ(DedupEngine::ConfigLoader::IsFuseCacheEnabled(file), true);
    });
}
