// Key-value stores, ciphers and the two services over them; the SQLite store on a real system database file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>

#include "agent-backup-utils/platform/device-info.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "system-db/system_db.h"
#include "system-db/system_db_store.h"

namespace {

using palisor::testing::TempDir;

// The raw value of a system_table row, read past the store.
std::string rawRow(const std::string& dbPath, const std::string& key)
{
    // Opens a connection of its own, so neither the cache nor the decryption of SystemDBStore
    // stands between the test and the stored text.
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM system_table WHERE key = ?;", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    // Tells a row that is missing from one that holds an empty text.
    std::string value = "<absent>";
    if (sqlite3_step(statement) == SQLITE_ROW) {
        // SQLite owns the returned text and frees it with the statement, so it is copied before
        // sqlite3_finalize.
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

struct StoreKind {
    const char* name;
    // Called several times with the same directory in one test. The file and SQLite kinds then
    // open the same data again, while the memory kind starts empty.
    std::function<std::unique_ptr<Cache::IStore>(const TempDir&)> make;
    int missingResult; // what `get` of a key never written answers
};

// The kinds differ in one visible point: for a missing key memory and file answer -1, whereas
// SQLite answers 0 with an empty value.
const StoreKind kStoreKinds[] = {
    {"memory", [](const TempDir&) { return std::make_unique<Cache::MemoryStore>(); }, -1},
    {"file",
     [](const TempDir& dir) {
         auto store = std::make_unique<Cache::FileStore>();
         store->load(dir / "store.json");
         return store;
     },
     -1},
    {"sqlite",
     [](const TempDir& dir) {
         EXPECT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
         return std::make_unique<Cache::SystemDBStore>();
     },
     0},
};

class StoresTest : public ::testing::TestWithParam<StoreKind> {
protected:
    void TearDown() override
    {
        // The services let go of their stores before the database is closed, and the directory, a
        // member of the fixture, goes last.
        Cache::KVService::getInstance().init(nullptr);
        // The credential service refuses a null cipher or store, so it is reset to a harmless pair
        // and not to nothing.
        CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
        SystemDB::deinitialize();
    }

    TempDir dir;
};

TEST_P(StoresTest, ValuesThroughBothServices)
{
    Cache::KVService& kv = Cache::KVService::getInstance();
    ASSERT_EQ(kv.init(GetParam().make(dir).release()), 0);

    // A non-empty start value shows that get clears its output even when it reports a missing key.
    std::string value = "previous";
    EXPECT_EQ(kv.get("device_uuid", value), GetParam().missingResult);
    EXPECT_EQ(value, "");
    EXPECT_EQ(kv.set("device_uuid", "uuid-1"), 0);
    // Overwrites the first value with one holding both kinds of quotes, which would break an SQL
    // statement or JSON text put together without binding or escaping.
    EXPECT_EQ(kv.set("device_uuid", "it's \"quoted\""), 0);
    EXPECT_EQ(kv.get("device_uuid", value), 0);
    EXPECT_EQ(value, "it's \"quoted\"");
    EXPECT_EQ(kv.set("", "x"), -1);
    EXPECT_EQ(kv.get("", value), -1);

    CredentialStoreService& credentials = CredentialStoreService::instance();
    ASSERT_EQ(credentials.init(new AESCipher("machine-a"), GetParam().make(dir).release()), 0);
    EXPECT_EQ(credentials.set("", "token"), -1);
    EXPECT_EQ(credentials.set("id", "token-1"), 0);
    EXPECT_EQ(credentials.get("id", value), 0);
    EXPECT_EQ(value, "token-1");
    EXPECT_EQ(credentials.get("", value), -1);

    // The encryption of the empty text is stored, and reads back as a failure with an empty value.
    EXPECT_EQ(credentials.set("pwd", ""), 0);
    value = "previous";
    EXPECT_EQ(credentials.get("pwd", value), -1);
    EXPECT_EQ(value, "");

    value = "previous";
    EXPECT_EQ(credentials.get("private_key", value), GetParam().missingResult);
    if (GetParam().missingResult == 0) {
        EXPECT_EQ(value, ""); // never written: the empty text, not decrypted
    }

    // Another key string cannot read what was stored.
    auto* store = GetParam().make(dir).release();
    // Goes past the service: the value is sealed under "machine-a" straight in the store, which is
    // then handed to a service whose cipher uses "machine-b".
    store->set("id", aesEncryptWithKeyString("token-1", "machine-a"));
    ASSERT_EQ(credentials.init(new AESCipher("machine-b"), store), 0);
    EXPECT_EQ(credentials.get("id", value), -1);
}

// The kind's name becomes the last part of the test name, as in
// "Kinds/StoresTest.ValuesThroughBothServices/file", so it may hold only characters that
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Kinds, StoresTest, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CredentialStoreTest, HalfInitialisationKeepsThePreviousPair)
{
    CredentialStoreService& credentials = CredentialStoreService::instance();
    ASSERT_EQ(credentials.init(new NoCipher, new Cache::MemoryStore), 0);
    ASSERT_EQ(credentials.set("id", "plain"), 0);

    auto* unusedStore = new Cache::MemoryStore;
    auto* unusedCipher = new AESCipher("k");
    EXPECT_EQ(credentials.init(unusedCipher, nullptr), -1);
    EXPECT_EQ(credentials.init(nullptr, unusedStore), -1);
    // A refused init does not take ownership of the half it was given, so the test still has to
    // delete both objects.
    delete unusedStore;
    delete unusedCipher;
    std::string value;
    EXPECT_EQ(credentials.get("id", value), 0);
    EXPECT_EQ(value, "plain");

    // A stored empty text reads as the empty value without decrypting.
    auto* store = new Cache::MemoryStore;
    ASSERT_EQ(credentials.init(new AESCipher("k"), store), 0);
    // Written directly to the store, because the service's own set would store the encryption of
    // the empty text, which is not empty.
    store->set("id", "");
    value = "previous";
    EXPECT_EQ(credentials.get("id", value), 0);
    EXPECT_EQ(value, "");
}

TEST(CiphersTest, EachCipherRoundTrips)
{
    std::string text;
    std::string back;
    NoCipher none;
    EXPECT_EQ(none.encrypt("abc", text), 0);
    EXPECT_EQ(text, "abc");

    AESCipher aes("machine");
    EXPECT_EQ(aes.encrypt("", text), 0);
    // Even the empty text encrypts to something, so an empty stored value cannot be mistaken for
    // an encrypted one.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(aes.encrypt("secret", text), 0);
    EXPECT_EQ(aes.decrypt(text, back), 0);
    EXPECT_EQ(back, "secret");
    EXPECT_EQ(aes.decrypt("garbage", back), -1);
    // A failed decryption also clears the output, which still held "secret" from the call before.
    EXPECT_EQ(back, "");

    Base64BlowfishCipher blowfish;
    EXPECT_EQ(blowfish.encrypt("secret", text), 0);
    EXPECT_EQ(blowfish.decrypt(text, back), 0);
    EXPECT_EQ(back, "secret");
    // "*" is not a Base64 character. Unlike AESCipher, this cipher answers 0 with an empty text
    // here, so its result does not tell a caller that the input was unreadable.
    EXPECT_EQ(blowfish.decrypt("*", back), 0);
    EXPECT_EQ(back, "");
}

TEST(FileStoreTest, FileFormModeAndFailures)
{
    TempDir dir;
    const std::string path = dir / "store.json";
    Cache::FileStore store;
    store.load(path); // missing: logged, the document stays null
    std::string value = "previous";
    EXPECT_EQ(store.get("a", value), -1);
    EXPECT_EQ(value, "");

    ASSERT_EQ(store.set("a", "1"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u); // it may hold credentials

    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before load reads it.
    std::ofstream(path, std::ios::trunc) << R"({"n": 12, "b": true, "z": null, "o": {"x": 1}})";
    Cache::FileStore loaded;
    loaded.load(path);
    // Plain values that are not strings come back as text: 12 as "12", true as "true" and null as
    // the empty text. An object has no such form, so get throws.
    EXPECT_EQ(loaded.get("n", value), 0);
    EXPECT_EQ(value, "12");
    EXPECT_EQ(loaded.get("b", value), 0);
    EXPECT_EQ(value, "true");
    EXPECT_EQ(loaded.get("z", value), 0);
    EXPECT_EQ(value, "");
    EXPECT_ANY_THROW(loaded.get("o", value));

    // Not an object: the write is refused before the file changes.
    std::ofstream(path, std::ios::trunc) << "[1, 2]";
    Cache::FileStore array;
    array.load(path);
    EXPECT_ANY_THROW(array.set("a", "1"));
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[1, 2]");

    // A malformed file keeps what the store held.
    std::ofstream(path, std::ios::trunc) << "{broken";
    loaded.load(path);
    EXPECT_EQ(loaded.get("n", value), 0);
    EXPECT_EQ(value, "12");
}

// The proxy password under the machine id, against the host's real machine-id file bound over in a private mount
// namespace.
TEST(SystemDBStoreTest, ProxyPasswordIsBoundToTheMachineId)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        if (::access("/etc/machine-id", F_OK) != 0) {
            GTEST_SKIP() << "no /etc/machine-id to stand in for";
        }
        // Puts another id in place for the rest of the process. The umount takes away the binding
        // of an earlier call; on the first call there is none, so its result is not checked.
        const auto useMachineId = [](const std::string& id) {
            std::ofstream("/tmp/machine-id", std::ios::trunc) << id << "\n";
            ::umount("/etc/machine-id");
            ASSERT_EQ(::mount("/tmp/machine-id", "/etc/machine-id", nullptr, MS_BIND, nullptr), 0);
            // DeviceInfo has to read the file again, or the key string would still be the previous
            // id.
            agentbackuputils::DeviceInfo::getInstance().initialize();
            ASSERT_EQ(getDeviceKeyString(), id);
        };
        useMachineId("11111111111111111111111111111111");

        const std::string dbPath = "/tmp/system-db.sqlite";
        ASSERT_EQ(SystemDB::initialize(dbPath), 0);
        struct stat st {};
        ASSERT_EQ(::stat(dbPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        Cache::SystemDBStore store;
        std::string value;
        ASSERT_EQ(store.get("proxy_info", value), 0); // nothing stored: the default record
        ProxyInfo proxy;
        // A marker that fromJson must overwrite, which proves that the default record carries an
        // empty url and does not merely lack one.
        proxy.url = "none";
        ProxyInfo::fromJson(proxy, value);
        EXPECT_EQ(proxy.url, "");
        EXPECT_FALSE(proxy.use_proxy);

        proxy = ProxyInfo{true, true, "proxy.lan", 3128, "user", "s3cret"};
        ASSERT_EQ(store.set("proxy_info", ProxyInfo::toJsonString(proxy)), 0);
        ProxyInfo raw;
        ProxyInfo::fromJson(raw, rawRow(dbPath, "proxy_info"));
        EXPECT_NE(raw.password, "s3cret");
        // Base64 of IV, ciphertext and tag.
        unsigned char sealed[64];
        // Goes in as the size of the buffer and comes back as the number of bytes decoded.
        size_t sealedLength = sizeof sealed;
        ASSERT_TRUE(base64DecodeStrict(raw.password.data(), raw.password.size(), sealed, &sealedLength));
        // 12 bytes of IV, 6 for "s3cret" and 16 of tag make 34, so the ciphertext is as long as
        // the password, without padding.
        EXPECT_EQ(sealedLength, 12 + 6 + 16u);
        EXPECT_EQ(aesDecryptWithKeyString(raw.password, getDeviceKeyString()), "s3cret");
        // Only the password is sealed; the rest of the record stays readable in the row.
        EXPECT_EQ(raw.url, "proxy.lan");

        // A new store has nothing cached, so this read has to fetch the row and decrypt the
        // password.
        Cache::SystemDBStore fresh;
        ASSERT_EQ(fresh.get("proxy_info", value), 0);
        ProxyInfo read;
        ProxyInfo::fromJson(read, value);
        EXPECT_EQ(read.password, "s3cret");
        EXPECT_EQ(read.port, 3128);

        // Credentials of the credential store likewise stop decrypting when the machine id changes.
        ASSERT_EQ(
            CredentialStoreService::instance().init(new AESCipher(getDeviceKeyString()), new Cache::SystemDBStore), 0);
        ASSERT_EQ(CredentialStoreService::instance().set("id", "agent-token"), 0);
        useMachineId("22222222222222222222222222222222");
        ASSERT_EQ(
            CredentialStoreService::instance().init(new AESCipher(getDeviceKeyString()), new Cache::SystemDBStore), 0);
        EXPECT_EQ(CredentialStoreService::instance().get("id", value), -1);
        // Again a new store, since the earlier one could answer from its cache. The password no
        // longer decrypts under the new id, and the whole read then fails instead of returning a
        // record without it.
        Cache::SystemDBStore afterChange;
        EXPECT_EQ(afterChange.get("proxy_info", value), -1);
        SystemDB::deinitialize();
    });
}

TEST(SystemDBStoreTest, CachesReadsAndNeverCachesAFailedWrite)
{
    TempDir dir;
    const std::string dbPath = dir / "system-db.sqlite";
    ASSERT_EQ(SystemDB::initialize(dbPath), 0);
    Cache::SystemDBStore store;
    std::string value;
    ASSERT_EQ(store.set("bandwidth", "v1"), 0);
    EXPECT_EQ(rawRow(dbPath, "bandwidth"), "v1");
    // Changes the row without the store's knowledge, so the next read shows whether it came from
    // the cache or the database.
    ASSERT_EQ(SystemDB::setValue("bandwidth", "changed behind the store"), 0);
    EXPECT_EQ(store.get("bandwidth", value), 0);
    EXPECT_EQ(value, "v1"); // from the cache, no second read

    SystemDB::deinitialize();
    // With the database closed the write fails, and the reads after it must still give "v1": a new
    // value may enter the cache only once it has been stored.
    EXPECT_EQ(store.set("bandwidth", "v2"), -1);
    EXPECT_EQ(store.get("bandwidth", value), 0);
    EXPECT_EQ(value, "v1");
    EXPECT_EQ(store.get("never_written", value), -1); // the database is closed
}

} // namespace
