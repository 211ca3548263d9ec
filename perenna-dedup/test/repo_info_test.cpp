/*
 * Checks the repo_info file: a 64-byte header with magic, version, UUID, sizes and CRCs, followed
 * by compact JSON arguments. Files are made either by the normal creation call or by a raw write
 * that skips its checks, then loaded as a server or an agent repository. Header damage is patched
 * in with a fresh header CRC so that the intended check is reached. Loading must leave the file as
 * it was, and updating the keys must keep the identity and the other arguments.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/random.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;
using palisor::testing::readFile;
using palisor::testing::writeFile;

using AgentRepoInfo = RepoInfo<orvik::AgentRepoType>;
using ServerRepoInfo = RepoInfo<orvik::ServerRepoType>;

namespace {

// Exactly 16 characters, the length creation insists on and the width of the header field.
constexpr const char* kUuid = "0a9B8c7D6e5F4g3H";

mode_t permissionsOf(const std::string& path)
{
    // Zeroed first, so a failed stat records a test failure and then returns mode 0 instead of
    // reading an unset value.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits and keeps the permissions with the set-id and sticky bits, so one
    // of those being set would show as well.
    return st.st_mode & 07777;
}

RepoInfoArguments serverArguments()
{
    // The last two flags are global dedup on and WORM off; the algorithm is LZ4 without
    // encryption.
    return RepoInfoArguments::CreateServerRepoInfoArguments(StorageAlgorithm::CreateDefaultWithEncryptFlag(false),
                                                            orvik::ServerRepoType::Krm, true, false);
}

RepoInfoArguments agentArguments()
{
    return RepoInfoArguments::CreateAgentRepoInfoArguments(StorageAlgorithm::CreateDefaultWithEncryptFlag(true),
                                                           orvik::AgentRepoType::Device, false, DedupSource::Server);
}

// A record with any combination of members, as a damaged or foreign writer could have left it.
RepoInfoArguments rawArguments(orvik::RepoTypeVal type, std::optional<bool> worm, std::optional<DedupSource> source)
{
    // The type is a bare number and the optionals go in unchanged, so a test can pair a server
    // type with a dedup source or leave out the WORM flag. Both would be refused on load.
    return RepoInfoArguments(StorageAlgorithm::CreateDefaultWithEncryptFlag(false), type, false, worm, std::nullopt,
                             source, RepoFlagBitSet());
}

class RepoInfoFileTest : public ::testing::Test {
protected:
    std::string filePath() const { return _root / "repo_info"; }
    orvik::Path root() const { return orvik::Path(_root.path()); }

    // Writes the record without the kind checks of creation, the way a foreign writer would.
    void writeRaw(const RepoInfoArguments& arguments)
    {
        RepoInfoHeader header(kUuid);
        // The server variant writes agent records too. The file format is the same for both kinds,
        // and the kind is checked on load.
        ServerRepoInfo::_Flush(root(), arguments, header);
    }

    // Overwrites header bytes and refreshes the header CRC, so only the changed field is wrong.
    void patchHeader(size_t offset, const std::string& bytes)
    {
        // Needs an existing file, and an offset within the first 60 bytes. The bytes are replaced
        // in place, so the length of the file stays the same.
        std::string file = readFile(filePath());
        file.replace(offset, bytes.size(), bytes);
        // Comes after the replacement, because the CRC at 60 covers bytes 0 to 59, the changed
        // ones included.
        storeBigEndian(file.data() + 60, orvik::crc32(0, file.data(), 60));
        writeFile(filePath(), file);
    }

    // The type argument sets the width, so callers name it: bigEndian<uint16_t>(3) gives the two
    // bytes 00 03, while a plain 3 would give four and overwrite the next field.
    template <typename T> std::string bigEndian(T value)
    {
        std::string bytes(sizeof(T), '\0');
        storeBigEndian(bytes.data(), value);
        return bytes;
    }

    palisor::testing::TempDir _root;
};

} // namespace

TEST_F(RepoInfoFileTest, CreatedFileLoadsBackWithItsHeader)
{
    ServerRepoInfo::CreateRepoInfo(root(), serverArguments(), kUuid);

    const std::string bytes = readFile(filePath());
    ASSERT_GT(bytes.size(), 64u);
    EXPECT_EQ(bytes.substr(0, 4), "RpiF");
    EXPECT_EQ(bytes.substr(20, 16), kUuid);
    // Bytes 36 to 59, between the UUID and the header CRC, are written as zeros.
    EXPECT_EQ(bytes.substr(36, 24), std::string(24, '\0'));
    const std::string body = bytes.substr(64);
    // The JSON is written without spaces or line breaks. The size at offset 12 and the CRC at
    // offset 8 count these exact bytes.
    EXPECT_EQ(body.find_first_of(" \n"), std::string::npos) << body;
    EXPECT_EQ(loadBigEndian<uint64_t>(bytes.data() + 12), body.size());
    EXPECT_EQ(loadBigEndian<uint32_t>(bytes.data() + 8), orvik::crc32(0, body.data(), body.size()));

    const auto [repoInfo, header] = ServerRepoInfo::_LoadRepoInfoWithHeader(root());
    // The UUID is stored in the header and not in the arguments, so the loaded object and the
    // header must agree on it.
    EXPECT_EQ(repoInfo.getRepoUuid(), kUuid);
    EXPECT_EQ(header.getRepoUuid(), kUuid);
    EXPECT_EQ(repoInfo.getRepoVersionPair(), VersionPair(2, 9));
    EXPECT_EQ(repoInfo.getRepoType(), orvik::ServerRepoType::Krm);
    EXPECT_EQ(repoInfo.getStorageAlgorithm(), serverArguments().storageAlgorithm);
    EXPECT_TRUE(repoInfo.isGlobalDedupSupported());
    EXPECT_TRUE(repoInfo.isRepoCompressed());
    EXPECT_FALSE(repoInfo.isRepoEncrypted());
    EXPECT_FALSE(repoInfo.getEncryptKeyInfo().has_value());
}

TEST_F(RepoInfoFileTest, FileModesFollowTheKind)
{
    ServerRepoInfo::CreateRepoInfo(root(), serverArguments(), kUuid);
    EXPECT_EQ(permissionsOf(filePath()), 0600u);
    // Creation refuses an existing file, so the server's file has to go before the agent's is
    // made.
    ASSERT_EQ(::unlink(filePath().c_str()), 0);

    AgentRepoInfo::CreateRepoInfo(root(), agentArguments(), kUuid);
    // A mode of 0770 passed to open would become 0750 under the common umask 022, so the test
    // expects the full mode whatever the umask.
    EXPECT_EQ(permissionsOf(filePath()), 0770u);
    // Key references make the file private.
    AgentRepoInfo::UpdateEncryptKeyInfo(root(), EncryptKeyInfo(orvik::randomBlob(48), orvik::randomBlob(512), 7));
    EXPECT_EQ(permissionsOf(filePath()), 0600u);
    // The tighter mode must not be bought with a changed record: the type is still the agent one.
    EXPECT_EQ(AgentRepoInfo::LoadRepoInfo(root()).getRepoType(), orvik::AgentRepoType::Device);
}

TEST_F(RepoInfoFileTest, CreationRefusesAnExistingFileAndABadUuid)
{
    ServerRepoInfo::CreateRepoInfo(root(), serverArguments(), kUuid);
    // Kept to prove that the refused call wrote nothing. That call passes another UUID, so an
    // overwrite would show in the bytes.
    const std::string before = readFile(filePath());
    expectError<ex::FileExist>([&] { ServerRepoInfo::CreateRepoInfo(root(), serverArguments(), "ffffffffffffffff"); },
                               "File[" + filePath() + "] should not exist");
    EXPECT_EQ(readFile(filePath()), before);

    palisor::testing::TempDir other;
    // 5 and 17 characters, one on each side of the required 16.
    for (const std::string uuid : {"short", "seventeen-chars!!"}) {
        expectError<ex::InvalidArgument>(
            [&] { ServerRepoInfo::CreateRepoInfo(orvik::Path(other.path()), serverArguments(), uuid); },
            "Invalid repoUuid[" + uuid + "]");
    }
    // The UUID is checked before anything is written, so a refused creation leaves no half-made
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(other / "repo_info"));
}

TEST_F(RepoInfoFileTest, UpdatingKeysKeepsEverythingElse)
{
    ServerRepoInfo::CreateRepoInfo(root(), serverArguments(), kUuid);
    const std::string before = readFile(filePath());
    const EncryptKeyInfo keys(orvik::randomBlob(48), orvik::randomBlob(512), 0xfeedbeef);

    ServerRepoInfo::UpdateEncryptKeyInfo(root(), keys);

    const std::string after = readFile(filePath());
    // Magic and version stay as they were; the update does not rewrite the file as a new version.
    EXPECT_EQ(after.substr(0, 8), before.substr(0, 8));
    // Bytes 20 to 59, the UUID and the zeros after it, carry over too.
    EXPECT_EQ(after.substr(20, 40), before.substr(20, 40));
    // Bytes 8 to 19 hold the data CRC and the data size. Both follow from the body, which has
    // grown by the keys.
    EXPECT_NE(after.substr(8, 12), before.substr(8, 12));
    const ServerRepoInfo loaded = ServerRepoInfo::LoadRepoInfo(root());
    EXPECT_EQ(loaded.getRepoUuid(), kUuid);
    EXPECT_EQ(loaded.getEncryptKeyInfo(), keys);
    EXPECT_EQ(loaded.getRepoType(), orvik::ServerRepoType::Krm);
    EXPECT_TRUE(loaded.isGlobalDedupSupported());
}

TEST_F(RepoInfoFileTest, DamagedFilesAreRefused)
{
    ServerRepoInfo::CreateRepoInfo(root(), serverArguments(), kUuid);
    const std::string good = readFile(filePath());
    const uint64_t dataSize = good.size() - 64;
    const auto load = [&] { ServerRepoInfo::LoadRepoInfo(root()); };

    // Damage and check are separate steps so that the loop can read the damaged file between them
    // and compare it afterwards.
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::function<void()> check;
    };
    // A lower minor version loads and is reported as found, 2.3 here, while a major of 1 or 3 is
    // refused with an exception of its own. The header CRC case changes byte 40, one of the zeros
    // after the UUID, and leaves the CRC alone, so no field check can hide it. The short header
    // has 63 bytes, one too few. The newer major writes four bytes at offset 4, which sets major 3
    // and minor 0 together.
    const std::vector<Case> cases{
        {"older minor loads", [&] { patchHeader(6, bigEndian<uint16_t>(3)); },
         [&] { EXPECT_EQ(ServerRepoInfo::LoadRepoInfo(root()).getRepoVersionPair(), VersionPair(2, 3)); }},
        {"older major", [&] { patchHeader(4, bigEndian<uint16_t>(1)); },
         [&] {
             expectError<ex::DedupEngine::NotSupportOlderVersion>(load, "major unsupported[1][" + filePath() + "]");
         }},
        {"newer major", [&] { patchHeader(4, bigEndian<uint16_t>(3) + bigEndian<uint16_t>(0)); },
         [&] { EXPECT_THROW(load(), ex::DedupEngine::NotSupportNewerVersion); }},
        {"wrong magic", [&] { patchHeader(0, "RpiX"); }, [&] { EXPECT_THROW(load(), ex::DataCorrupt); }},
        {"header crc", [&] { writeFile(filePath(), std::string(good).replace(40, 1, "x")); },
         [&] { expectError<ex::DataCorrupt>(load, "Invalid header crc[" + filePath() + "]"); }},
        {"short header", [&] { writeFile(filePath(), good.substr(0, 63)); },
         [&] { EXPECT_THROW(load(), ex::DataCorrupt); }},
        {"empty data", [&] { patchHeader(12, bigEndian<uint64_t>(0)); },
         [&] { expectError<ex::InvalidDataStructure>(load, "Empty data"); }},
        {"short body", [&] { writeFile(filePath(), good.substr(0, good.size() - 1)); },
         [&] {
             // Bytes read come first and bytes expected second: a body of 200 bytes would give
             // [199][200].
             expectError<ex::InvalidDataStructure>(load, "Failed to read repoInfoArguments[" +
                                                             std::to_string(dataSize - 1) + "][" +
                                                             std::to_string(dataSize) + "]");
         }},
        {"huge size", [&] { patchHeader(12, bigEndian<uint64_t>(uint64_t{1} << 62)); },
         [&] { EXPECT_THROW(load(), ex::InvalidDataStructure); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the good file; otherwise the damage would add up and an earlier
        // check would answer for a later case.
        writeFile(filePath(), good);
        c.damage();
        // Taken after the damage, so the last comparison tells whether loading repaired or rewrote
        // anything.
        const std::string damaged = readFile(filePath());
        c.check();
        EXPECT_EQ(readFile(filePath()), damaged) << "a load changed the file";
    }
}

TEST_F(RepoInfoFileTest, FlippedBodyByteNamesTheComputedCrc)
{
    ServerRepoInfo::CreateRepoInfo(root(), serverArguments(), kUuid);
    std::string bad = readFile(filePath());
    // Offset 70 is the seventh body byte, and one flipped bit there leaves the header and its CRC
    // valid.
    bad[70] ^= 0x01;
    writeFile(filePath(), bad);
    // The message carries the CRC computed over the damaged body, not the one stored in the
    // header, so the expected text is worked out from the bad bytes.
    const uint32_t crc = orvik::crc32(0, bad.data() + 64, bad.size() - 64);
    expectError<ex::DataCorrupt>([&] { ServerRepoInfo::LoadRepoInfo(root()); },
                                 "invalid repo file data CRC[" + std::to_string(crc) + "]");
}

TEST_F(RepoInfoFileTest, RecordsOfTheWrongKindAreRefused)
{
    struct Case {
        std::string name;
        RepoInfoArguments arguments;
        std::function<void()> load;
        std::function<void(const std::function<void()>&)> check;
    };
    // The same file can be loaded as either kind; which loader runs decides whether the recorded
    // type fits.
    const auto asServer = [&] { ServerRepoInfo::LoadRepoInfo(root()); };
    const auto asAgent = [&] { AgentRepoInfo::LoadRepoInfo(root()); };
    // Types known to each kind, so the cases using them get past the type check and fail, if at
    // all, on the optional members.
    const auto server = static_cast<orvik::RepoTypeVal>(orvik::ServerRepoType::Vyre);
    const auto agent = static_cast<orvik::RepoTypeVal>(orvik::AgentRepoType::M365);
    // In the WORM messages the first number tells whether the kind must record the flag and the
    // second whether it was found: [1][0] is a server record without it, [0][1] an agent record
    // with it. A missing dedup source is accepted for an agent.
    const std::vector<Case> cases{
        {"agent file as server", agentArguments(), asServer,
         [](auto call) { expectError<ex::InvalidDataStructure>(call, "Invalid repoTypeVariant"); }},
        {"server file as agent", serverArguments(), asAgent,
         [](auto call) { expectError<ex::InvalidDataStructure>(call, "Invalid repoTypeVariant"); }},
        {"unknown type", rawArguments(11, false, std::nullopt), asServer,
         [](auto call) { expectError<ex::InvalidArgument>(call, "Unknown repoTypeVal[11]"); }},
        {"server without worm", rawArguments(server, std::nullopt, std::nullopt), asServer,
         [](auto call) { expectError<ex::InvalidDataStructure>(call, "Unmatched isWormRecorded[1][0]"); }},
        {"agent with worm", rawArguments(agent, true, DedupSource::Agent), asAgent,
         [](auto call) { expectError<ex::InvalidDataStructure>(call, "Unmatched isWormRecorded[0][1]"); }},
        {"server with dedup source", rawArguments(server, false, DedupSource::None), asServer,
         [](auto call) {
             // DedupSource::None is still a recorded value. A server record must have no dedup
             // source at all, so None is refused as well.
             expectError<ex::InvalidDataStructure>(call, "dedupSource should be empty for ServerRepoInfo[1]");
         }},
        {"agent without dedup source", rawArguments(agent, std::nullopt, std::nullopt), asAgent,
         [](auto call) { EXPECT_NO_THROW(call()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case then loads a record it wrote itself. On the first round there is nothing to
        // delete, and remove just returns false.
        std::filesystem::remove(filePath());
        writeRaw(c.arguments);
        c.check(c.load);
    }
}

TEST(RepoInfoHeaderTest, GeneratedUuidsUseTheAlphabet)
{
    const std::string alphabet = "0987654321abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string first = RepoInfoHeader::GenerateRepoUuid();
    EXPECT_EQ(first.size(), 16u);
    EXPECT_EQ(first.find_first_not_of(alphabet), std::string::npos) << first;
    // With 62 to the 16th power possible ids, two equal ones in a row would mean that the
    // generator repeats itself.
    EXPECT_NE(RepoInfoHeader::GenerateRepoUuid(), first);
}

TEST(RepoInfoHeaderTest, CloudRepositoryKinds)
{
    for (unsigned value = 0; value <= 11; ++value) {
        // Of these numbers only 0, 3 and 10 count as cloud storage. The range runs to 11, which is
        // no known type and must give false instead of throwing.
        const bool expected = value == 0 || value == 3 || value == 10;
        EXPECT_EQ(isCloudRepo(static_cast<orvik::ServerRepoType>(value)), expected) << value;
    }
}
