/*
 * Checks how a repository maps to paths, first as plain string results and then against files on
 * private mounts. The layout tests fix where each accessor points below the root, and the
 * ServerRepository tests add the optional index root, which takes over index files only when it
 * differs from the data root. Whether an index root is expected follows from the repository type
 * and, for one type, from the launch mode in the environment. The last tests write real files to
 * cover lookup by the recorded type, the size over both trees and removal. Helpers create just the
 * files a test needs, so these tests do not go through create.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/resource_context/dedup_resource_context.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/isolation.h"
#include "repository/server_repository.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;
namespace fs = std::filesystem;

namespace {

// Exposes what the work-area code of the class uses.
class InspectableServerRepository : public ServerRepository {
public:
    using ServerRepository::_getDataUnderlyingFolders;
    using ServerRepository::_isIndexFile;
    using ServerRepository::ServerRepository;
};

using palisor::testing::ScopedEnv;

// Read when the expected index volume is worked out, so tests that depend on that set or unset it
// first.
constexpr const char* LaunchModeVariable = "SERVICE_LAUNCH_MODE";

// Creates missing parent directories, then writes size bytes; a size of 0 leaves an empty file,
// enough for a marker. The temporary stream closes at the end of the statement, so the full size
// is on disk when the function returns.
void writeFile(const std::string& path, size_t size)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Writes only the repo info, with the given type and a newly generated id, into a root it creates
// first. That is enough for looking a repository up by its type; no @data tree or .fully_created
// is made here.
void createRepoInfo(const orvik::Path& root, orvik::ServerRepoType type)
{
    fs::create_directories(root.str());
    RepoInfo<orvik::ServerRepoType>::CreateRepoInfo(
        root,
        RepoInfoArguments::CreateServerRepoInfoArguments(StorageAlgorithm::CreateDefaultWithEncryptFlag(false), type,
                                                         false, false),
        RepoInfoHeader::GenerateRepoUuid());
}

} // namespace

TEST(RepositoryLayoutTest, EveryAccessorHasItsPlace)
{
    const Repository repository(orvik::Path("/r"));
    // Each accessor is wrapped in a function so that it runs inside the loop. The lambdas hold the
    // repository by reference, so it has to outlive the table.
    const std::vector<std::pair<std::function<orvik::Path()>, std::string>> cases{
        {[&] { return repository.getRootPath(); }, "/r"},
        {[&] { return repository.getDataPath(); }, "/r/@data"},
        {[&] { return repository.getFullyCreatedPath(); }, "/r/.fully_created"},
        {[&] { return repository.getConfigPath(); }, "/r/config"},
        {[&] { return repository.getConfigFilePath(); }, "/r/config/config.json"},
        {[&] { return repository.getSuspendPath(); }, "/r/suspend"},
        {[&] { return repository.getCompactPath(); }, "/r/compact"},
        {[&] { return repository.getCopyMetaFilePath(); }, "/r/copy_meta_file"},
        {[&] { return repository.getPoolPath(); }, "/r/@data/Pool"},
        {[&] { return repository.getCompositionPath(); }, "/r/@data/Composition"},
        {[&] { return repository.getCollectionPath(); }, "/r/@data/Collection"},
        {[&] { return repository.getHotPath(); }, "/r/@data/Hot"},
        {[&] { return repository.getEncryptPath(); }, "/r/@data/encrypt"},
        {[&] { return repository.getPublicKeyPath(); }, "/r/@data/encrypt/public.key"},
        {[&] { return repository.getTrashbinPath(); }, "/r/@data/trashbin"},
        {[&] { return repository.getDataWritePath(); }, "/r/@data/@data_write"},
        {[&] { return repository.getPoolWritePath(); }, "/r/@data/@data_write/Pool"},
        {[&] { return repository.getDataUnlinkPath(); }, "/r/@data/@data_unlink"},
        {[&] { return repository.getPoolUnlinkPath(); }, "/r/@data/@data_unlink/Pool"},
        {[&] { return repository.getDataTaintPath(); }, "/r/@data/@data_taint"},
        {[&] { return repository.getDataCompactPath(); }, "/r/@data/@data_compact"},
        {[&] { return repository.getDataUpgradePath(); }, "/r/@data/@data_upgrade"},
        {[&] { return repository.getDataCheckPath(); }, "/r/@data/@data_check"},
    };
    for (const auto& [accessor, expected] : cases) {
        EXPECT_EQ(accessor().str(), expected);
    }
    // A default-made repository has an empty root, so its paths come out relative, without a
    // leading slash.
    EXPECT_EQ(Repository().getPoolPath().str(), "@data/Pool");
}

TEST(RepositoryLayoutTest, CollectionPathsHashTheMountBase)
{
    const Repository repository(orvik::Path("/r"));
    // The mount base enters the path as its MD5 in hex, which turns a string with slashes into a
    // single directory name. The number after it becomes the next directory level.
    const std::string prefix = "/r/@data/Collection/" + orvik::getMD5Hex("/mnt/share") + "/1700000000";
    EXPECT_EQ(repository.getCollectionRedirectTablePath("/mnt/share", 1700000000).str(),
              prefix + "/redirect_table.sql");
    EXPECT_EQ(repository.getCollectionFilePath("/mnt/share", 1700000000, 0).str(), prefix + "/0.clc");
    // Ids are written as plain decimals without padding, from 0.clc up to 65535.clc here.
    EXPECT_EQ(repository.getCollectionFilePath("/mnt/share", 1700000000, 65535).str(), prefix + "/65535.clc");
    // An empty mount base is refused rather than hashed into a valid-looking directory.
    expectError<ex::InvalidArgument>([&] { repository.getCollectionFilePath("", 1, 1); }, "empty input []");
}

TEST(ServerRepositoryTest, IndexTreeOnlyWhenItDiffers)
{
    const orvik::Path root("/pv/acct");
    // No index root, the same root, and the same root with a doubled slash must all count as one
    // tree. The last works only because paths are compared in normalised form: /pv//acct equals
    // /pv/acct. The index accessors then return the data paths instead of something empty.
    for (const std::optional<orvik::Path>& indexRoot :
         {std::optional<orvik::Path>(), std::optional<orvik::Path>(root), std::optional<orvik::Path>("/pv//acct")}) {
        const ServerRepository repository(root, indexRoot);
        EXPECT_FALSE(repository.isUsingIndexVolume());
        EXPECT_EQ(repository.getIndexRootPath(), root);
        EXPECT_EQ(repository.getIndexPoolPath(), repository.getPoolPath());
        EXPECT_EQ(repository.getIndexRepoTaintPath(), repository.getDataTaintPath());
    }

    const ServerRepository split(root, orvik::Path("/pv_index/acct"));
    EXPECT_TRUE(split.isUsingIndexVolume());
    EXPECT_EQ(split.getIndexRootPath().str(), "/pv_index/acct");
    EXPECT_EQ(split.getIndexRepoPath().str(), "/pv_index/acct/@data");
    EXPECT_EQ(split.getIndexRepoWritePath().str(), "/pv_index/acct/@data/@data_write");
    EXPECT_EQ(split.getIndexRepoUnlinkPath().str(), "/pv_index/acct/@data/@data_unlink");
    EXPECT_EQ(split.getIndexRepoTaintPath().str(), "/pv_index/acct/@data/@data_taint");
    EXPECT_EQ(split.getIndexPoolPath().str(), "/pv_index/acct/@data/Pool");
    EXPECT_EQ(split.getIndexPoolWritePath().str(), "/pv_index/acct/@data/@data_write/Pool");
    EXPECT_EQ(split.getIndexPoolUnlinkPath().str(), "/pv_index/acct/@data/@data_unlink/Pool");
    // Setting an index root must not move the ordinary pool path, which stays on the data volume.
    EXPECT_EQ(split.getPoolPath().str(), "/pv/acct/@data/Pool");
}

TEST(ServerRepositoryTest, IndexFilesGoToTheIndexTree)
{
    const InspectableServerRepository split(orvik::Path("/pv/a"), orvik::Path("/pv_index/a"));
    const InspectableServerRepository single(orvik::Path("/pv/a"), std::nullopt);
    // Only the final extension decides: .inf, .fgp and .ref are index files. So x.inf.tmp is not
    // one, because it ends in .tmp, and dir.inf/x is not one either, because the extension sits on
    // a directory.
    const std::vector<std::pair<std::string, bool>> files{
        {"Pool/1/2.inf", true}, {"Pool/1/2.fgp", true}, {"3.ref", true},      {"Pool/1.buk", false},
        {"x.com", false},       {"Pool/noext", false},  {"x.inf.tmp", false}, {"dir.inf/x", false},
    };
    for (const auto& [name, isIndex] : files) {
        const orvik::Path file(name);
        EXPECT_EQ(split._isIndexFile(file), isIndex) << name;
        // The free function and the member must agree on every name, otherwise callers of one
        // would look in a different tree from callers of the other.
        EXPECT_EQ(isBucketGroupIndexFile(file), isIndex) << name;
        EXPECT_EQ(split.getFileRootPath(file).str(), isIndex ? "/pv_index/a" : "/pv/a") << name;
        EXPECT_EQ(split.getFileRepoPath(file).str(), isIndex ? "/pv_index/a/@data" : "/pv/a/@data") << name;
        EXPECT_EQ(split.getFileRepoWritePath(file).str(),
                  isIndex ? "/pv_index/a/@data/@data_write" : "/pv/a/@data/@data_write")
            << name;
        // Without an index root even an index file resolves to the data tree.
        EXPECT_EQ(single.getFileRepoWritePath(file).str(), "/pv/a/@data/@data_write") << name;
    }
    // The order of this list counts: the flag appends encrypt at the end, which is what the check
    // through back() relies on.
    EXPECT_EQ(split._getDataUnderlyingFolders(false),
              (std::vector<std::string>{"Pool", "Composition", "Collection", "Hot"}));
    EXPECT_EQ(split._getDataUnderlyingFolders(true).back(), "encrypt");
}

TEST(ServerRepositoryTest, SuspendPathsTakeOnlyPlainTokens)
{
    const ServerRepository repository(orvik::Path("/pv/a"), std::nullopt);
    EXPECT_EQ(repository.getSuspendStreamPath("t").str(), "/pv/a/suspend/t");
    EXPECT_EQ(repository.getSuspendDeltaFilePath("t", 7).str(), "/pv/a/suspend/t/7.delta");
    // The largest id checks that the number is printed as unsigned, with all 20 digits.
    EXPECT_EQ(repository.getSuspendDeltaFilePath("t", UINT64_MAX).str(), "/pv/a/suspend/t/18446744073709551615.delta");
    // A token has to name one directory directly below suspend. The empty one and "." would mean
    // suspend itself, ".." the repository root, "../x" a sibling of suspend, "a/b" a deeper level,
    // and "/abs" is an absolute path.
    for (const std::string token : {"", ".", "..", "../x", "a/b", "/abs"}) {
        EXPECT_THROW(repository.getSuspendDeltaFilePath(token, 1), ex::InvalidArgument) << token;
    }
}

TEST(ServerRepositoryTest, ExpectedIndexVolumeByTypeAndLaunchMode)
{
    const orvik::DedupResourceContext ctx("acct", 7);
    const std::string root = "/pv/acct/7";
    const std::string index = "/pv_index/acct/7";
    struct Case {
        orvik::ServerRepoType type;
        std::optional<std::string> launchMode;
        bool usesIndex;
    };
    // In this table only Ksl changes with the launch mode: it uses the index volume when the
    // variable is unset or VYRE, but not under KSN_COPY. Vyre uses it even under KSN_COPY, and the
    // remaining types do without it.
    const std::vector<Case> cases{
        {orvik::ServerRepoType::Vyre, "KSN_COPY", true},     {orvik::ServerRepoType::Ksl, std::nullopt, true},
        {orvik::ServerRepoType::Ksl, "VYRE", true},          {orvik::ServerRepoType::Ksl, "KSN_COPY", false},
        {orvik::ServerRepoType::Krm, std::nullopt, false},   {orvik::ServerRepoType::S3, std::nullopt, false},
        {orvik::ServerRepoType::Azure, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Has to come before the static calls below, which depend on the variable; an empty
        // optional stands for an unset one.
        const ScopedEnv mode(LaunchModeVariable, c.launchMode);
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(ServerRepository::ExpectUsingIndexVolume(c.type), c.usesIndex);
        EXPECT_EQ(ServerRepository::GetRootPath(ctx).str(), root);
        // When no index volume is expected, the index root is the data root, not an empty path, so
        // the repository built from it reports a single tree.
        EXPECT_EQ(ServerRepository::GetExpectIndexRootPath(ctx, c.type).str(), c.usesIndex ? index : root);
        EXPECT_EQ(ServerRepository::GetExpectServerRepository(ctx, c.type).isUsingIndexVolume(), c.usesIndex);
    }
    // Without a second id the account directory itself is the root.
    EXPECT_EQ(ServerRepository::GetRootPath(orvik::DedupResourceContext("acct", std::nullopt)).str(), "/pv/acct");
    // The account becomes one directory below /pv, so names that would change the level are
    // refused. With "../../etc", for instance, /pv/../../etc would resolve to /etc.
    for (const std::string account : {"", ".", "..", "a/b", "../../etc"}) {
        EXPECT_THROW(ServerRepository::GetRootPath(orvik::DedupResourceContext(account, 1)), ex::InvalidArgument)
            << account;
    }
}

TEST(ServerRepositoryTest, RepositoryFoundFromItsRecordedTypeOnTheVolumes)
{
    // With the launch mode unset, the results below depend on the type stored in each repository.
    const ScopedEnv mode(LaunchModeVariable, std::nullopt);
    palisor::testing::runInPrivateMounts({"/pv", "/pv_index"}, [] {
        // The two roots are nested: /pv/acct/1 lies inside /pv/acct. Each lookup must read the
        // repo info of its own root and not that of the parent or child.
        const orvik::DedupResourceContext vyre("acct", 1);
        const orvik::DedupResourceContext krm("acct", std::nullopt);
        createRepoInfo(ServerRepository::GetRootPath(vyre), orvik::ServerRepoType::Vyre);
        createRepoInfo(ServerRepository::GetRootPath(krm), orvik::ServerRepoType::Krm);

        // Nothing was written below /pv_index, so the index root is derived from the recorded
        // type, not from finding a directory there.
        const ServerRepository withIndex = ServerRepository::GetServerRepository(vyre);
        EXPECT_EQ(withIndex.getRootPath().str(), "/pv/acct/1");
        EXPECT_EQ(withIndex.getIndexRootPath().str(), "/pv_index/acct/1");
        EXPECT_EQ(withIndex.getServerRepoType(), orvik::ServerRepoType::Vyre);
        EXPECT_EQ(getServerRepoTypeByAccount(vyre), orvik::ServerRepoType::Vyre);

        const ServerRepository single = ServerRepository::GetServerRepository(krm);
        EXPECT_FALSE(single.isUsingIndexVolume());
        EXPECT_EQ(single.getRootPath().str(), "/pv/acct");
        EXPECT_EQ(getServerRepoTypeByAccount(krm), orvik::ServerRepoType::Krm);

        // With no repo info at the root there is no type to go by, and the lookup throws instead
        // of assuming one.
        EXPECT_THROW(ServerRepository::GetServerRepository(orvik::DedupResourceContext("other", 1)), ex::FileNotExist);
    });
}

TEST(ServerRepositoryTest, SizeCountsBothTrees)
{
    palisor::testing::runInPrivateMounts({"/pv", "/pv_index"}, [] {
        const ServerRepository split(orvik::Path("/pv/acct"), orvik::Path("/pv_index/acct"));
        writeFile("/pv/acct/@data/Pool/1.buk", 1000);
        writeFile("/pv/acct/repo_info", 100);
        writeFile("/pv_index/acct/@data/Pool/1.inf", 30);
        // 1000 + 100 on the data volume plus 30 on the index volume. The repo info outside @data
        // counts too, and directories add nothing. Without the index root the same files give
        // 1100.
        EXPECT_EQ(split.getRepoSize(), 1130u);
        EXPECT_EQ(ServerRepository(orvik::Path("/pv/acct"), std::nullopt).getRepoSize(), 1100u);
    });
}

TEST(ServerRepositoryTest, RemoveTakesOnlyTheDataTree)
{
    palisor::testing::runInPrivateMounts({"/pv", "/pv_index", "/tmp"}, [] {
        ServerRepository repository(orvik::Path("/pv/acct"), orvik::Path("/pv_index/acct"));
        writeFile("/pv/acct/@data/Pool/1.buk", 10);
        writeFile("/pv/acct/repo_info", 10);
        writeFile("/pv/acct/.fully_created", 0);
        writeFile("/pv_index/acct/@data/Pool/1.inf", 10);

        // Deletes the data volume's @data, after which the repository no longer counts as created
        // even though a .fully_created had been written. The repo info and the whole index tree
        // stay, so a caller that wants those gone has to remove them separately.
        repository.remove();
        EXPECT_FALSE(fs::exists("/pv/acct/@data"));
        EXPECT_FALSE(repository.isRepositoryCreated());
        EXPECT_TRUE(fs::exists("/pv/acct/repo_info"));
        EXPECT_TRUE(fs::exists("/pv_index/acct/@data/Pool/1.inf"));
        // Removing again, with @data already gone, must not throw.
        repository.remove();
    });
}
