/*
 * Runs ServerRepository against real directories inside private mounts of /pv and /pv_index and
 * checks what each step leaves on disk. Creation comes first: the tests compare full listings,
 * modes and the recorded repo info, then call create again on a finished and on a half-made
 * repository. Work areas come after it, made by the prepare calls and, for the write, taint and
 * unlink areas, removed again by the clearing calls. With an index root given, the Pool of those
 * areas moves to the index tree, so both trees are checked. Each test builds its own repository,
 * and no state passes between tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/isolation.h"
#include "repository/server_repository.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"

using namespace DedupEngine;
namespace ex = orvik::exception;
namespace fs = std::filesystem;

namespace {

const std::string Uuid = "0123456789abcdef";

// Returns paths relative to root, with a slash after directories, so comparing whole sets catches
// missing entries, surplus ones and a file standing where a directory belongs. The set also makes
// the order of the directory walk irrelevant. A root that does not exist throws.
std::set<std::string> entriesBelow(const std::string& root)
{
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
    }
    return entries;
}

// The mask keeps the permission bits along with setuid, setgid and sticky, and drops the file
// type. If stat fails, the zeroed struct gives 0, which matches none of the expected modes.
unsigned modeOf(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace

TEST(ServerRepositoryCreateTest, DataVolumeOnlyRepository)
{
    palisor::testing::runInPrivateMounts({"/pv", "/pv_index"}, [] {
        ServerRepository repository(orvik::Path("/pv/acct"), std::nullopt);
        int called = 0;
        // True means this call made the repository; the counter shows that the callback ran
        // exactly once on the way.
        EXPECT_TRUE(repository.create(false, orvik::ServerRepoType::Krm, Uuid, [&] { ++called; }));
        EXPECT_EQ(called, 1);
        EXPECT_EQ(entriesBelow("/pv/acct"),
                  (std::set<std::string>{".fully_created", "@data/", "@data/Collection/", "@data/Composition/",
                                         "@data/Hot/", "@data/Pool/", "@data/sample.index", "@data/trashbin/",
                                         "compact/", "copy_meta_file/", "repo_info"}));
        EXPECT_EQ(modeOf("/pv/acct"), 0750U);
        EXPECT_EQ(modeOf("/pv/acct/@data"), 0750U);
        // Unlike the root and @data, this directory is also writable for the group.
        EXPECT_EQ(modeOf("/pv/acct/copy_meta_file"), 0770U);
        EXPECT_TRUE(fs::is_empty("/pv_index"));
        const auto info = RepoInfo<orvik::ServerRepoType>::LoadRepoInfo(orvik::Path("/pv/acct"));
        EXPECT_EQ(info.getRepoUuid(), Uuid);
        EXPECT_TRUE(info.isGlobalDedupSupported());

        // On a finished repository create is a quiet no-op: it returns false and does not run the
        // callback again.
        EXPECT_FALSE(repository.create(false, orvik::ServerRepoType::Krm, Uuid, [&] { ++called; }));
        EXPECT_EQ(called, 1);

        // Missing areas are no error and leave the trash bin as it was.
        repository.cleanUnlinkIntermediateFileByRepo();
        repository.cleanDataTaint();
        EXPECT_TRUE(fs::is_empty("/pv/acct/@data/trashbin"));
        // Without an index tree, the taint area's Pool sits in the taint area itself.
        EXPECT_EQ(repository.prepareDataTaint(), orvik::Path("/pv/acct/@data/@data_taint"));
        // The taint area carries a nested @data/@data_write of its own, beside compact and Pool.
        EXPECT_EQ(entriesBelow("/pv/acct/@data/@data_taint"),
                  (std::set<std::string>{"@data/", "@data/@data_write/", "compact/", "Pool/"}));
        repository.cleanDataTaint();
        EXPECT_FALSE(fs::exists("/pv/acct/@data/@data_taint"));
    });
}

TEST(ServerRepositoryCreateTest, IndexVolumeGetsItsOwnDataTree)
{
    palisor::testing::runInPrivateMounts({"/pv", "/pv_index"}, [] {
        ServerRepository repository(orvik::Path("/pv/acct"), orvik::Path("/pv_index/acct"));
        // An empty callback is accepted.
        EXPECT_TRUE(repository.create(false, orvik::ServerRepoType::Vyre, Uuid, {}));
        // The index tree gets only @data with Pool and trashbin; repo_info and .fully_created stay
        // on the data volume.
        EXPECT_EQ(entriesBelow("/pv_index"),
                  (std::set<std::string>{"acct/", "acct/@data/", "acct/@data/Pool/", "acct/@data/trashbin/"}));
        EXPECT_FALSE(RepoInfo<orvik::ServerRepoType>::LoadRepoInfo(orvik::Path("/pv/acct")).isGlobalDedupSupported());

        EXPECT_EQ(repository.prepareDataWrite(true), orvik::Path("/pv/acct/@data/@data_write"));
        for (const char* dir : {"Pool", "Composition", "Collection", "Hot", "encrypt"}) {
            EXPECT_TRUE(fs::is_directory(std::string("/pv/acct/@data/@data_write/") + dir)) << dir;
        }
        EXPECT_TRUE(fs::is_directory("/pv_index/acct/@data/@data_write/Pool"));
        // Preparing again without the encrypt folder does not delete the one made before, so
        // encrypt is still there afterwards.
        repository.prepareDataWrite(false);
        EXPECT_TRUE(fs::is_directory("/pv/acct/@data/@data_write/encrypt"));
        repository.clearWriteRepository();
        // The second call finds neither write area and must still succeed.
        repository.clearWriteRepository();
        EXPECT_FALSE(fs::exists("/pv/acct/@data/@data_write"));
        EXPECT_FALSE(fs::exists("/pv_index/acct/@data/@data_write"));

        EXPECT_EQ(repository.prepareDataTaint(), orvik::Path("/pv/acct/@data/@data_taint"));
        // Pool is absent from this listing because, with an index root, it is made in the index
        // tree's taint area instead.
        EXPECT_EQ(entriesBelow("/pv/acct/@data/@data_taint"),
                  (std::set<std::string>{"@data/", "@data/@data_write/", "compact/"}));
        EXPECT_TRUE(fs::is_directory("/pv_index/acct/@data/@data_taint/Pool"));
        repository.prepareDataUnlink();
        EXPECT_TRUE(fs::is_directory("/pv_index/acct/@data/@data_unlink/Pool"));
        repository.cleanUnlinkIntermediateFileByRepo();
        repository.cleanDataTaint();
        for (const char* gone : {"/pv/acct/@data/@data_taint", "/pv/acct/@data/@data_unlink",
                                 "/pv_index/acct/@data/@data_taint", "/pv_index/acct/@data/@data_unlink"}) {
            EXPECT_FALSE(fs::exists(gone)) << gone;
        }
        EXPECT_EQ(repository.prepareSuspendStream("tok"), orvik::Path("/pv/acct/suspend/tok"));
        // As a path component, ".." would turn /pv/acct/suspend/.. into the repository root, so it
        // is refused.
        EXPECT_THROW(repository.prepareSuspendStream(".."), ex::InvalidArgument);
        EXPECT_EQ(repository.prepareDataCompact(), orvik::Path("/pv/acct/@data/@data_compact"));
        EXPECT_EQ(repository.prepareUpgrade(), orvik::Path("/pv/acct/@data/@data_upgrade"));
        createIntegrityCheckRepository(orvik::Path("/pv/acct"));
        EXPECT_TRUE(fs::is_directory("/pv/acct/@data/@data_check"));
        repository.conditionalSyncfs();
    });
}

TEST(ServerRepositoryCreateTest, HalfMadeRepositoryIsNotCreatedAgain)
{
    palisor::testing::runInPrivateMounts({"/pv", "/pv_index"}, [] {
        ServerRepository repository(orvik::Path("/pv/acct"), std::nullopt);
        // The callback's exception passes out of create. By then @data is already on disk, but the
        // repository does not count as created.
        EXPECT_THROW(repository.create(false, orvik::ServerRepoType::Krm, Uuid, [] { throw ex::Exception("cb"); }),
                     ex::Exception);
        EXPECT_FALSE(repository.isRepositoryCreated());
        int called = 0;
        // The leftover @data makes the next create fail with FileExist instead of building on top
        // of it, and the refusal comes before the callback, so the counter stays 0.
        const std::string message = palisor::testing::messageOf<ex::FileExist>(
            [&] { repository.create(false, orvik::ServerRepoType::Krm, Uuid, [&] { ++called; }); });
        EXPECT_NE(message.find("create repo aborted: data directory[/pv/acct/@data] already exists"), std::string::npos)
            << message;
        EXPECT_EQ(called, 0);
    });
}
