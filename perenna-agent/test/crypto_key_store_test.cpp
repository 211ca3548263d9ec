// The data-key store of a process's streams, and the key references it records in a device
// repository's information file on a real ext4 volume.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "orvik/exception/exception"
#include "palisor/testing/command.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-agent/backup/crypto_key_store.h"
#include "zelmdedup-agent/backup/crypto_key_wrap.h"
#include "zelmdedup-engine/repository/data_key.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using DedupAgent::CryptoKeyStore;
using palisor::testing::expectError;
using palisor::testing::TempDir;
namespace ex = orvik::exception;
using AgentRepoInfo = DedupEngine::RepoInfo<orvik::AgentRepoType>;

// The two plain keys have 32 bytes and the sealed key 512, lengths the store accepts. The refused
// cases below derive 31, 33 and 511 bytes from them by cutting or adding one character.
const std::string PlainA(32, 'a');
const std::string PlainB(32, 'b');
const std::string Sealed(512, 's');
const std::string PublicKey = "public-key-text";

// One store goes through the whole test: empty, where asking for the key throws, then filled by
// `set`, then offered bad values, then changed by `setPlainKey` alone.
TEST(CryptoKeyStore, KeysAreReplacedWholeOrNotAtAll)
{
    CryptoKeyStore store;
    expectError<ex::DedupEngine::DedupException>([&] { store.getPlainKey(); }, "no key");
    store.set(PlainA, Sealed, PublicKey);
    // Taken before any replacement, so the last check can show that a later `setPlainKey` does not
    // change a key already handed out.
    const auto held = store.getPlainKey();

    struct Case {
        const char* message;
        std::function<void()> call;
    };
    // Each row spoils a single argument and keeps the others valid, so the refusal can only come
    // from that one. The rows that spoil another argument bring PlainB as the plain key, and a
    // half-done replacement would show up as its bytes.
    const Case refused[] = {
        {"no plainKey", [&] { store.set("", Sealed, PublicKey); }},
        {"no encKey", [&] { store.set(PlainB, "", PublicKey); }},
        {"no publicKey", [&] { store.set(PlainB, Sealed, ""); }},
        {"plainKey cannot be empty", [&] { store.setPlainKey(""); }},
        // A sealed key of the wrong length leaves the plain key as it was too.
        {"", [&] { store.set(PlainB, Sealed.substr(1), PublicKey); }},
        {"", [&] { store.set(PlainB.substr(1), Sealed, PublicKey); }},
        {"", [&] { store.setPlainKey(PlainB + "x"); }},
    };
    // The rows share the store, so PlainA has to survive every refusal, not just the first.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.message);
        expectError<ex::DedupEngine::DedupException>(c.call, c.message);
        EXPECT_EQ(store.getPlainKey()->str(), PlainA);
    }

    // Replacing the plain key alone needs neither a sealed key nor a public key.
    store.setPlainKey(PlainB);
    EXPECT_EQ(store.getPlainKey()->str(), PlainB);
    // A key handed out before keeps its bytes.
    EXPECT_EQ(held->str(), PlainA);
}

TEST(CryptoKeyStore, OnlyDeviceRepositoriesKeepKeyReferences)
{
    for (const auto type :
         {orvik::AgentRepoType::Device, orvik::AgentRepoType::Copy, orvik::AgentRepoType::SaasRetention,
          orvik::AgentRepoType::M365, orvik::AgentRepoType::GW, orvik::AgentRepoType::FS}) {
        // The right side is true for Device and false for the other listed types, so one line
        // checks both answers. The number printed on failure tells which type broke.
        EXPECT_EQ(CryptoKeyStore::IsSupportRepoKeyInfo(type), type == orvik::AgentRepoType::Device)
            << static_cast<int>(type);
    }
}

TEST(CryptoKeyWrap, AVaultKeyIsAPlainKeyAlone)
{
    // The same wrap passes through three states: nothing set is refused, a plain key alone is
    // accepted, and adding a public key CRC of 1 makes it refused again.
    DedupAgent::CryptoKeyWrap wrap;
    expectError<ex::DedupEngine::DedupException>([&] { wrap.checkVaultKey(); }, "Plain key is not set");
    wrap.plainKey = std::make_unique<const DedupEngine::Aes256CryptoKey>(PlainA);
    wrap.checkVaultKey();
    wrap.pubKeyCrc = 1;
    expectError<ex::DedupEngine::DedupException>([&] { wrap.checkVaultKey(); },
                                                 "Vault key should not contains crypto infos other than plain key");
}

// A repository of `type` on an ext4 volume with a known UUID, mounted at /pv in a private namespace.
void onVolume(orvik::AgentRepoType type,
              const std::function<void(const orvik::Path& root, const std::string& uuid)>& body)
{
    // The skip returns from this helper only, not from the calling test. Callers therefore keep
    // their checks inside `body`, which then does not run.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const TempDir dir;
    const std::string image = dir / "volume.img";
    // Fixed here and given to mkfs, so a test can unwrap the local key with a UUID it knows
    // beforehand instead of asking the volume for it.
    const std::string uuid = "47b1c2d3-0a1b-4c2d-8e3f-405162738495";
    palisor::testing::runChecked({"truncate", "-s", "16M", image});
    palisor::testing::runChecked({"mkfs.ext4", "-q", "-F", "-U", uuid, image});
    palisor::testing::runInPrivateMounts({"/pv"}, [&] {
        // Returning here keeps the repository from being created on whatever lies under /pv, whose
        // UUID would not be the one handed to `body`.
        if (palisor::testing::runCommand({"mount", "-o", "loop", image, "/pv"}).status != 0) {
            GTEST_SKIP() << "no loop devices here";
        }
        const orvik::Path root("/pv/repo");
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        DedupEngine::RepositoryAgent(root).create(DedupEngine::StorageAlgorithm::CreateDefaultWithEncryptFlag(true),
                                                  type, orvik::AuthInfo::Krt, DedupEngine::DedupSource::Server);
        body(root, uuid);
    });
}

TEST(CryptoKeyStoreRepoKeyInfo, ADeviceRepositoryRecordsItsKeysPrivately)
{
    onVolume(orvik::AgentRepoType::Device, [](const orvik::Path& root, const std::string& uuid) {
        const DedupEngine::Aes256CryptoKey plain(PlainA);
        const DedupEngine::EncryptedCryptoKey sealed(Sealed);
        const std::string file = AgentRepoInfo::GetRepoInfoPath(root).str();
        // The whole file is kept, so the comparison after the refused update catches any changed
        // byte, not only a new key record.
        const std::string before = palisor::testing::readFile(file);
        // Without the public key's CRC the record is incomplete: nothing is written.
        expectError<ex::Exception>([&] { CryptoKeyStore::UpdateRepoKeyInfo(root, "account-7", plain, sealed, 0); },
                                   "bad encryption key, result[3]");
        EXPECT_EQ(palisor::testing::readFile(file), before);

        // The call differs from the refused one only in its nonzero CRC, which shows that the CRC
        // was what stopped it.
        CryptoKeyStore::UpdateRepoKeyInfo(root, "account-7", plain, sealed, 0x1234);
        // Loaded afresh from the repository path, so the checks see what the update stored.
        const auto info = AgentRepoInfo::LoadRepoInfo(root).getEncryptKeyInfo();
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->vyreKey, Sealed);
        EXPECT_EQ(info->pubKeyCrc, 0x1234u);
        // Only this volume and account unwrap the local key.
        EXPECT_EQ(DedupEngine::CacheKey::decrypt(uuid, "account-7", info->localKey, 100000), PlainA);
        // The UUID, local key and iteration argument stay the same; only the account changes, so
        // the failure shows that the account takes part in the wrapping.
        EXPECT_THROW(DedupEngine::CacheKey::decrypt(uuid, "account-8", info->localKey, 100000),
                     ex::DedupEngine::DedupException);
        EXPECT_EQ(palisor::testing::readFile(file).find(PlainA), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type bits but keeps setuid, setgid and sticky, so the mode must
        // be exactly read and write for the owner.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    });
}

TEST(CryptoKeyStoreRepoKeyInfo, OtherRepositoriesAreLeftUntouched)
{
    onVolume(orvik::AgentRepoType::Copy, [](const orvik::Path& root, const std::string&) {
        const std::string file = AgentRepoInfo::GetRepoInfoPath(root).str();
        const std::string before = palisor::testing::readFile(file);
        // These arguments are the ones a device repository accepts, which leaves the repository's
        // type as the reason for the refusal.
        expectError<ex::DedupEngine::DedupException>(
            [&] {
                CryptoKeyStore::UpdateRepoKeyInfo(root, "account-7", DedupEngine::Aes256CryptoKey(PlainA),
                                                  DedupEngine::EncryptedCryptoKey(Sealed), 0x1234);
            },
            "only support for device repo");
        EXPECT_EQ(palisor::testing::readFile(file), before);
    });
}

} // namespace
