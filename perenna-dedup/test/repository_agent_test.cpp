/*
 * Checks the life of an agent repository on disk: creation for each kind of destination, removal,
 * the working directories made on demand, and migration of a first-generation repository. Creation
 * is one call with two paths: it makes a new repository, or takes over an old one when it finds
 * the old files, and it returns false when the repository is already there. Most tests compare
 * real directory trees and reload repo_info from disk instead of asking the repository object. One
 * installs a process-wide I/O fault hook, which it must take out again.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/os/fs_util.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "repository/migration/vyre_v1_to_v2/agent_repo_migrator.h"
#include "repository/migration/vyre_v1_to_v2/legacy_agent_repo_reader.h"
#include "support/agent_repository_test_support.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/repo_cached_files.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
using namespace DedupEngine::Migration::V1ToV2;
namespace ex = orvik::exception;
namespace fs = std::filesystem;

namespace {

using palisor::testing::treeOf;

StorageAlgorithm lz4()
{
    return StorageAlgorithm::CreateDefaultWithEncryptFlag(false);
}

RepoInfo<orvik::AgentRepoType> repoInfoOf(const std::string& root)
{
    // Reads the record afresh from disk on each call, so a test sees what was stored and not what
    // the repository object remembers.
    return RepoInfo<orvik::AgentRepoType>::LoadRepoInfo(orvik::Path(root));
}

} // namespace

TEST(RepositoryAgentTest, CreateMakesTheFilesOfEachDestinationKind)
{
    const std::string repoInfoEntry = "repo_info";
    for (const auto kind :
         {orvik::AuthInfo::VyreBackup, orvik::AuthInfo::Local, orvik::AuthInfo::Vault, orvik::AuthInfo::Krt,
          orvik::AuthInfo::S3, orvik::AuthInfo::PeerKrt, orvik::AuthInfo::Azure}) {
        SCOPED_TRACE(kind);
        palisor::testing::TempDir root;
        RepositoryAgent repository{orvik::Path(root.path())};
        // An explicit source never adds the agent's own files.
        EXPECT_TRUE(repository.create(lz4(), orvik::AgentRepoType::FS, kind, DedupSource::Agent));
        // Maps each path below the root to its type and mode, with the size added for files, as in
        // "f 0644 0".
        std::map<std::string, std::string> tree = treeOf(root.path());
        // Its size depends on the arguments recorded; its mode is the one agent repo_info files have.
        ASSERT_TRUE(tree.contains(repoInfoEntry));
        // The first seven characters are the type, the mode and the space before the size, so the
        // varying size is left out.
        EXPECT_EQ(tree[repoInfoEntry].substr(0, 7), "f 0770 ");
        // With this entry gone the rest can be compared as a whole, which catches an unexpected
        // file as well as a missing one.
        tree.erase(repoInfoEntry);
        std::map<std::string, std::string> expected{
            {".fully_created", "f 0644 0"},
            {"@data", "d 0775"},
            {"@data/trashbin", "d 0775"},
        };
        if (kind == orvik::AuthInfo::VyreBackup) {
            // Of the kinds tried here, only this one gets the state file and the index files. The
            // 66 bytes of repo_cached_files are its 64-byte header and an empty list, "[]".
            expected.insert({
                {"agent_file_state", "f 0600 79"},
                {"agent_file_state.flock", "f 0600 0"},
                {"@data/commit_bucket_id", "f 0600 577"},
                {"@data/sample.index", "f 0600 80"},
                {"@data/repo_cached_files", "f 0644 66"},
            });
            // Right sizes alone would not show that the contents are valid, so both files are
            // loaded and must come back empty.
            EXPECT_EQ(CommitBucketIdFile(repository.getDataPath()).load(), CommitIDArray{});
            EXPECT_TRUE(RepoCachedFiles(repository.getDataPath()).load().empty());
        }
        EXPECT_EQ(tree, expected);
        // Global dedup is recorded as unsupported for VyreBackup, S3 and Azure, and as supported
        // for the other four kinds.
        EXPECT_EQ(repoInfoOf(root.path()).isGlobalDedupSupported(),
                  kind != orvik::AuthInfo::VyreBackup && kind != orvik::AuthInfo::S3 && kind != orvik::AuthInfo::Azure);

        // Created once: a second call changes nothing.
        const std::string info = palisor::testing::readFile(root / repoInfoEntry);
        // Asks for a different type and destination, so a call that did rewrite the record would
        // change the bytes compared below.
        EXPECT_FALSE(repository.create(lz4(), orvik::AgentRepoType::Device, orvik::AuthInfo::Local, std::nullopt));
        EXPECT_EQ(palisor::testing::readFile(root / repoInfoEntry), info);
    }
}

TEST(RepositoryAgentTest, RecordedDedupSourceIsTheExplicitOneOrTheDestinationsDefault)
{
    struct Case {
        orvik::AuthInfo::AuthType kind;
        std::optional<DedupSource> explicitSource;
        DedupSource recorded;
    };
    // The first two cases give no source, so the destination decides: Agent for VyreBackup, Server
    // for Local. In the last two the explicit source wins, and None counts as an explicit choice,
    // not as a missing one.
    for (const Case& c : {Case{orvik::AuthInfo::VyreBackup, std::nullopt, DedupSource::Agent},
                          Case{orvik::AuthInfo::Local, std::nullopt, DedupSource::Server},
                          Case{orvik::AuthInfo::VyreBackup, DedupSource::Server, DedupSource::Server},
                          Case{orvik::AuthInfo::S3, DedupSource::None, DedupSource::None}}) {
        palisor::testing::TempDir root;
        RepositoryAgent(orvik::Path(root.path())).create(lz4(), orvik::AgentRepoType::FS, c.kind, c.explicitSource);
        const std::string info = palisor::testing::readFile(root / "repo_info");
        // Looks at the stored text itself, where the source is a number: Agent appears as
        // "dedup_source":4.
        EXPECT_NE(info.find("\"dedup_source\":" + std::to_string(static_cast<int>(c.recorded))), std::string::npos)
            << info;
    }
}

TEST(RepositoryAgentTest, RemovedRootCanBeCreatedAgain)
{
    palisor::testing::TempDir root;
    RepositoryAgent repository = agent_repo_test::createAgentRepository(root.path());
    // Read before the removal, so that the new repository's UUID can be compared with it.
    const std::string uuid = repoInfoOf(root.path()).getRepoUuid();
    // Puts real data below the data directory, so removal has to delete a tree that is not empty.
    agent_repo_test::putFile(orvik::Path(root / "@data/Pool/3/1.buk"), "bucket");
    repository.remove();
    EXPECT_FALSE(repository.isRepositoryCreated());
    EXPECT_FALSE(fs::exists(root / "@data"));
    EXPECT_FALSE(fs::exists(root / "agent_file_state"));

    EXPECT_TRUE(repository.create(lz4(), orvik::AgentRepoType::Device, orvik::AuthInfo::VyreBackup, std::nullopt));
    // A new UUID shows that the record was made anew and not left over from the removed
    // repository.
    EXPECT_NE(repoInfoOf(root.path()).getRepoUuid(), uuid);
    // The new state file must be usable too and not merely exist; a throw from this transition
    // would fail the test.
    FileStateMachine::AgentStateMachine::EnterState(repository.getFileStatePath(),
                                                    FileStateMachine::AgentFileState::Ready,
                                                    FileStateMachine::AgentFileState::Write);
}

namespace {

// Fails the one kind of call made through a descriptor of the directory `root`.
struct RootFault {
    // The hook is a plain function with no argument for context, so its settings and its result
    // are kept in static members. Each run sets them before the hook goes in.
    static inline orvik::os::IoCall call{};
    static inline std::string root;
    static inline bool fired = false;

    // Returning 0 lets the real call go ahead; another value is the errno with which the call is
    // made to fail.
    static int inject(orvik::os::IoCall kind, orvik::os::FileHandle fd, size_t&)
    {
        std::error_code error;
        // The link below /proc/self/fd names the path a descriptor is open on, which tells the
        // root from other files. If the link cannot be read, the path is empty and does not match,
        // so the call goes through.
        if (kind != call || fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string() != root) {
            return 0;
        }
        fired = true;
        return EIO;
    }
};

} // namespace

// The marker's name made durable in the root is a creation's commit: a failed flush before it or a
// failed sync of the root fails the creation, through the same I/O calls as every other write.
TEST(RepositoryAgentTest, CreationFailsWhenItsCommitSyncFails)
{
    // Both kinds are tried in turn, each on a fresh root, so a creation that ignored the result of
    // one of them would be found.
    for (const orvik::os::IoCall call : {orvik::os::IoCall::Syncfs, orvik::os::IoCall::Fsync}) {
        SCOPED_TRACE("call kind " + std::to_string(static_cast<int>(call)));
        palisor::testing::TempDir root;
        RootFault::call = call;
        // The /proc link gives a path with symlinks resolved. If the temporary directory lay
        // behind a symlink, an unresolved path would never match and the fault would not fire.
        RootFault::root = fs::canonical(root.path()).string();
        RootFault::fired = false;
        RepositoryAgent repository{orvik::Path(root.path())};
        // The hook applies to the whole process, so the previous one is kept and put back.
        // EXPECT_THROW catches what create throws, which means the line that restores it is
        // reached.
        const orvik::os::IoFaultHook previous = orvik::os::setIoFaultHook(&RootFault::inject);
        EXPECT_THROW(repository.create(lz4(), orvik::AgentRepoType::Device, orvik::AuthInfo::VyreBackup, std::nullopt),
                     ex::Exception);
        orvik::os::setIoFaultHook(previous);
        // Creation could also throw for some other reason; this proves that the fault on the root
        // was reached.
        EXPECT_TRUE(RootFault::fired);
    }
}

TEST(RepositoryAgentTest, PrepareOperationsMakeTheirAreas)
{
    palisor::testing::TempDir root;
    const RepositoryAgent repository{orvik::Path(root.path())};
    // Before the data directory exists the pool cannot be prepared. The next call makes it, after
    // which the same request succeeds, so the order of these lines matters.
    EXPECT_THROW(repository.prepareDataPool(), ex::Exception);
    EXPECT_EQ(repository.prepareDataWrite(), orvik::Path(root / "@data/@data_write"));
    // The call returns the write directory itself but also makes the Pool directory inside it.
    EXPECT_TRUE(fs::is_directory(root / "@data/@data_write/Pool"));
    EXPECT_EQ(repository.prepareDataPool(), orvik::Path(root / "@data/Pool"));
    EXPECT_EQ(repository.prepareDeltaWrite(), orvik::Path(root / "@data/@data_write/Pool/delta"));
    // A leftover from an earlier backup; preparing the directory must clear it, not just find that
    // the directory exists.
    agent_repo_test::putFile(orvik::Path(root / "@backuping_temp_data/old"), "x");
    EXPECT_EQ(repository.prepareEmptyBackupTempDir(), orvik::Path(root / "@backuping_temp_data"));
    EXPECT_TRUE(fs::is_empty(root / "@backuping_temp_data"));

    // Idle and Sneak share one key, while Upgrade puts a prefix in front of it and so is tracked
    // apart from them.
    EXPECT_EQ(repository.getProgressKey(RepositoryAgent::ProgStatus::Idle),
              repository.getProgressKey(RepositoryAgent::ProgStatus::Sneak));
    EXPECT_EQ(repository.getProgressKey(RepositoryAgent::ProgStatus::Upgrade),
              "orvik_upgrade" + repository.getProgressKey(RepositoryAgent::ProgStatus::Idle));
    EXPECT_EQ(repository.getDiskUsageObservePaths(),
              (std::list<orvik::Path>{orvik::Path(root / "@data/@data_write/Pool"),
                                      orvik::Path(root / "@backuping_temp_data")}));
}

namespace {

// A first-generation repository: the old repo_info (version 0.1, with keys)
// beside repo_state and file_map.db, and some data.
void writeLegacyRepository(const std::string& root, const std::string& localKey, const std::string& vyreKey,
                           uint32_t pubKeyCrc)
{
    // The old body is one block: fixed-size information, then the local key, then the vyre key.
    // There are no separators, so a reader finds the keys by their sizes alone.
    const std::string body = std::string(LegacyAgentRepoReader::InfoBlockSize, 'i') + localKey + vyreKey;
    LegacyRepoInfoHeader header;
    // One CRC covers the information and both keys. The header is complete before its bytes are
    // copied into the image.
    header.setDataCrc(orvik::crc32(0, body.data(), body.size()));
    header.setCryptoKeyId(99);
    header.setPubKeyCRC(pubKeyCrc);
    std::string image(header.output(), IndexHeader::LENGTH);
    agent_repo_test::putFile(LegacyAgentRepoReader::GetLegacyRepoInfo(orvik::Path(root)), image + body);
    agent_repo_test::putFile(LegacyAgentRepoReader::GetLegacyRepoState(orvik::Path(root)), "state");
    agent_repo_test::putFile(LegacyAgentRepoReader::GetLegacyFileMapDb(orvik::Path(root)), "db");
    agent_repo_test::putFile(orvik::Path(root + "/@data/Pool/3/1.buk"), "bucket");
}

} // namespace

TEST(LegacyMigrationTest, CreateMigratesAFirstGenerationRepositoryWithItsKeys)
{
    palisor::testing::TempDir root;
    // Each key is filled with its own letter, so keys that were swapped or read at a wrong offset
    // would not compare equal.
    const std::string localKey(LegacyAgentRepoReader::LocalKeySize, 'L');
    const std::string vyreKey(LegacyAgentRepoReader::VyreKeySize, 'V');
    writeLegacyRepository(root.path(), localKey, vyreKey, 0x1234);
    EXPECT_TRUE(AgentRepoMigrator(orvik::Path(root.path())).needsMigration());

    RepositoryAgent repository{orvik::Path(root.path())};
    // There is no separate call for migration: create finds the old files, takes the repository
    // over and returns true, as it does for a new one.
    EXPECT_TRUE(repository.create(lz4(), orvik::AgentRepoType::Device, orvik::AuthInfo::VyreBackup, std::nullopt));
    EXPECT_TRUE(repository.isRepositoryCreated());
    // Once migrated, the repository no longer asks for it, although the old files are still there.
    EXPECT_FALSE(AgentRepoMigrator(orvik::Path(root.path())).needsMigration());
    const auto keys = repoInfoOf(root.path()).getEncryptKeyInfo();
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, EncryptKeyInfo(localKey, vyreKey, 0x1234));
    // Migration adds the new files beside the old ones. The old record, state and database stay in
    // place, as does the bucket data.
    for (const char* kept : {"@data/repo_info", "@data/repo_state", "@data/file_map.db", "@data/Pool/3/1.buk"}) {
        EXPECT_TRUE(fs::exists(root / kept)) << kept;
    }
}

TEST(LegacyMigrationTest, VersionDecidesWhetherKeysFollowTheInfoBlock)
{
    palisor::testing::TempDir root;
    const orvik::Path rootPath(root.path());
    writeLegacyRepository(root.path(), std::string(LegacyAgentRepoReader::LocalKeySize, 'L'),
                          std::string(LegacyAgentRepoReader::VyreKeySize, 'V'), 7);
    const std::string oldInfo = LegacyAgentRepoReader::GetLegacyRepoInfo(rootPath).str();
    // Replaces the old record with one that ends after the information block. Its CRC covers just
    // that block, so the version decides how it is read and not a damaged body.
    const auto writeVersion = [&](uint16_t major, uint16_t minor) {
        const std::string block(LegacyAgentRepoReader::InfoBlockSize, 'i');
        RepoFileHeader header(LegacyRepoInfoHeader::REPO_INFO_MAGIC, major, minor);
        header.setDataCrc(orvik::crc32(0, block.data(), block.size()));
        palisor::testing::writeFile(oldInfo, std::string(header.output(), IndexHeader::LENGTH) + block);
    };

    // Major 0 with an unknown minor is reported as corrupt data, while major 1 below gets a
    // different exception type.
    writeVersion(0, 2);
    expectError<ex::DataCorrupt>([&] { LegacyAgentRepoReader(rootPath).readEncryptKeyInfo(); },
                                 "unknown version[" + oldInfo + "]");
    writeVersion(1, 0);
    expectError<ex::DedupEngine::DedupException>([&] { LegacyAgentRepoReader(rootPath).readEncryptKeyInfo(); },
                                                 "invalid version: major[1], minor[1]");

    // Version 0.0 holds no keys: the migrated repository has none either.
    writeVersion(0, 0);
    // The old record now holds no keys, so creation must not try to read any behind the block,
    // where the file ends.
    RepositoryAgent repository(rootPath);
    EXPECT_TRUE(repository.create(lz4(), orvik::AgentRepoType::Device, orvik::AuthInfo::VyreBackup, std::nullopt));
    EXPECT_FALSE(repoInfoOf(root.path()).getEncryptKeyInfo());
    EXPECT_EQ(palisor::testing::readFile(root / "@data/Pool/3/1.buk"), "bucket");
}

TEST(LegacyMigrationTest, KeysAreReadOnlyFromAnIntactOldFile)
{
    palisor::testing::TempDir root;
    const orvik::Path rootPath(root.path());
    const std::string localKey(LegacyAgentRepoReader::LocalKeySize, 'L');
    const std::string vyreKey(LegacyAgentRepoReader::VyreKeySize, 'V');

    writeLegacyRepository(root.path(), std::string(LegacyAgentRepoReader::LocalKeySize, '\0'), vyreKey, 7);
    EXPECT_EQ(LegacyAgentRepoReader(rootPath).readEncryptKeyInfo(), nullptr);

    // The keys and the data CRC are in order here. A public key CRC of 0 is refused by itself,
    // with the same result number as in the JSON form.
    writeLegacyRepository(root.path(), localKey, vyreKey, 0);
    expectError<ex::Exception>([&] { LegacyAgentRepoReader(rootPath).readEncryptKeyInfo(); },
                               "bad encryption key, result[3]");

    writeLegacyRepository(root.path(), localKey, vyreKey, 7);
    const std::string oldInfo = LegacyAgentRepoReader::GetLegacyRepoInfo(rootPath).str();
    std::string image = palisor::testing::readFile(oldInfo);
    // Flips one bit in the body and leaves the stored CRC as it was, so the read must stop before
    // it hands out keys.
    image[IndexHeader::LENGTH + 100] ^= 1;
    palisor::testing::writeFile(oldInfo, image);
    expectError<ex::DataCorrupt>([&] { LegacyAgentRepoReader(rootPath).readEncryptKeyInfo(); },
                                 "Invalid info[" + oldInfo + "]");
    // A failed read writes nothing.
    RepositoryAgent repository(rootPath);
    // The keys are read before the new record is written, so the error passes through create and
    // leaves neither repo_info nor a created repository behind.
    EXPECT_THROW(repository.create(lz4(), orvik::AgentRepoType::Device, orvik::AuthInfo::VyreBackup, std::nullopt),
                 ex::DataCorrupt);
    EXPECT_FALSE(fs::exists(root / "repo_info"));
    EXPECT_FALSE(repository.isRepositoryCreated());

    // Without the marker files it is no first-generation repository.
    fs::remove(root / "@data/file_map.db");
    // The old record and state are still there; the missing file_map.db alone is enough to rule
    // out migration.
    EXPECT_FALSE(AgentRepoMigrator(rootPath).needsMigration());
}
