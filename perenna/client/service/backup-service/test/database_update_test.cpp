// The database update at service start on the real data directory, inside a private mount namespace with a tmpfs
// over the install directory. Fixtures are made by SQL scripts through the sqlite3 shell, which also inspects the
// results independently.
#include "updater/database_update.h"

#include <agent-backup-utils/crypto-util.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent-backup-utils/platform/device-info.h"
#include "orvik/os/fs_util.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/io_faults.h"
#include "palisor/testing/isolation.h"
#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "support/sqlite_shell.h"
#include "system-db/system_db.h"
#include "system-db/system_db_store.h"
#include "updater/db_updater_base.h"

namespace {

using palisor::testing::readFile;
using palisor::testing::sqliteShell;

// The installed service's real paths. Use them only inside `inDataDirectory`, which lays a private
// mount over the install directory; `makeDatabases` deletes what it finds there. The two database
// paths are built from this constant, so it has to stay defined above them.
const std::string kDataDir = "/opt/Zelmora/Palisor/data";
const std::string kSystemDb = kDataDir + "/system-db.sqlite";
const std::string kLogDb = kDataDir + "/log-db.sqlite";
// Longer than any fixed buffer a cipher might use.
const std::string kProxyPassword = "pr0xy 'pass' %s" + std::string(1500, 'x');
// The quote has to survive both the SQL literal and the migration.
const std::string kToken = "agent.token'value";

// Turns each pair of digits into one byte, so "4a6f" gives the two bytes 0x4a and 0x6f. The bound
// `i + 1 < size` keeps an empty string from underflowing and drops an unpaired last digit.
std::string unhex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// The proxy password as the service stored it before version 4.
std::string legacyPassword(const std::string& plain)
{
    namespace Crypto = agentbackuputils::Crypto;
    // The cipher material is shared by the whole process, so it is saved here and put back right
    // after the encoding. Code that ran in between would encrypt with the old key.
    const Crypto::CipherMaterial saved = Crypto::getCipherMaterial();
    Crypto::CipherMaterial legacy = saved;
    legacy.twofishKey = legacy.twofishIv = unhex(PERENNA_CLIENT_TWOFISH_KEY_HEX);
    // An EXPECT, since ASSERT cannot be used in a function that returns a value; going on also
    // makes sure the saved material is restored.
    EXPECT_TRUE(Crypto::setCipherMaterial(legacy));
    const std::string stored = Crypto::Base64TwoFishEncode(plain);
    Crypto::setCipherMaterial(saved);
    // Checks the fixture itself, with the saved material already back in place: the text must be
    // readable by the decryption for the old format, or a failed migration could be the fixture's
    // doing.
    EXPECT_EQ(twofishDecryptFromBase64(stored), plain);
    return stored;
}

std::string proxyJson(const std::string& password)
{
    // The password is pasted in without JSON escaping, so pass only text that needs none, such as
    // the Base64 forms made in this file. The quote in the user name tests the SQL quoting
    // instead.
    return R"({"use_proxy":true,"active_auth":true,"url":"proxy.lan","port":3128,"username":"o'neil","password":")" +
           password + "\"}";
}

// A system database at an appliance version with a snapshot, an event, the proxy settings and the token, each in
// the form that version stores.
std::string systemDbScript(int version)
{
    // Three thresholds decide the form: the two extra snapshot columns exist from version 2, the
    // password is AES encrypted from 4, and the token is encrypted from 5. A version 3 database
    // therefore has the columns, an old-format password and a plain token.
    std::string token = kToken;
    if (version >= 5) {
        AESCipher cipher(getDeviceKeyString());
        EXPECT_EQ(cipher.encrypt(kToken, token), 0);
    }
    const std::string password =
        version >= 4 ? aesEncryptWithKeyString(kProxyPassword, getDeviceKeyString()) : legacyPassword(kProxyPassword);
    // `system_table` ignores an insert whose key already exists, so SQL added after this script
    // can bring new keys but needs an UPDATE to change `release_version` or another seeded row.
    return std::string("BEGIN;"
                       "CREATE TABLE snapshot_table (id INTEGER PRIMARY KEY AUTOINCREMENT, main_account_id VARCHAR NOT "
                       "NULL, version_uuid VARCHAR NOT NULL, create_time INTEGER DEFAULT 0, error INTEGER DEFAULT 0, "
                       "status VARCHAR NOT NULL, content TEXT DEFAULT ''") +
           (version >= 2 ? ", mssql_info TEXT DEFAULT '', oracle_info TEXT DEFAULT ''" : "") +
           ");"
           "CREATE TABLE backup_restore_event_table (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, context TEXT "
           "DEFAULT '');"
           "CREATE TABLE device_table (id INTEGER PRIMARY KEY AUTOINCREMENT, mac_address VARCHAR NOT NULL, bios_uuid "
           "VARCHAR NOT NULL, disk_uuid VARCHAR NOT NULL, device_name VARCHAR NOT NULL, ip_address VARCHAR NOT NULL, "
           "agent_version VARCHAR NOT NULL, os_version VARCHAR NOT NULL, kernel_version VARCHAR NOT NULL, "
           "time_offset INTEGER NOT NULL);"
           "CREATE TABLE system_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
           "CREATE TABLE resume_info_table (keep_resume INTEGER NOT NULL, has_full_backup INTEGER NOT NULL, "
           "running_task_id INTEGER NOT NULL, delta_size TEXT NOT NULL, transfer_size TEXT NOT NULL, total_progress "
           "REAL NOT NULL, image_info_map TEXT NOT NULL, content TEXT NOT NULL);"
           "CREATE TABLE disk_snapshot_table (disk_uuid VARCHAR PRIMARY KEY ON CONFLICT REPLACE, disk_index INTEGER "
           "DEFAULT -1, last_snapshot_id INTEGER DEFAULT 0);"
           "INSERT INTO snapshot_table (main_account_id, version_uuid, status, content) VALUES ('acct''1', 'v-1', "
           "'done', '{\"note\":\"it''s\"}');"
           "INSERT INTO backup_restore_event_table VALUES (7, '{\"id\":7}');"
           "INSERT INTO system_table VALUES ('release_version', '" +
           std::to_string(version) + "');INSERT INTO system_table VALUES ('proxy_info', " +
           sqlTextLiteral(proxyJson(password)) + ");INSERT INTO system_table VALUES ('id', " + sqlTextLiteral(token) +
           ");COMMIT;";
}

// This database keeps its version in `config_table`, apart from the system database's version. The
// single log row is the one `expectCommittedRows` looks for.
const char* kLogDbScript = "CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT REPLACE, value VARCHAR "
                           "DEFAULT '');CREATE TABLE log_table (id INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER "
                           "DEFAULT 0, event TEXT DEFAULT '', time INTEGER DEFAULT 0);"
                           "INSERT INTO config_table VALUES ('release_version', '1');"
                           "INSERT INTO log_table (type, event, time) VALUES (7016, '{}', 5);";

void makeDatabases(int version, bool withLog = true)
{
    // The side files go too: SQLite would apply a journal or write-ahead log left from an earlier
    // round to the new database of the same name. Failures of `unlink` are ignored, as some of
    // these files are usually absent. The log database is removed even when `withLog` is false,
    // which is how a test gets a missing one.
    for (const std::string& path : {kSystemDb, kLogDb}) {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            ::unlink((path + suffix).c_str());
        }
    }
    sqliteShell(kSystemDb, systemDbScript(version));
    if (withLog) {
        sqliteShell(kLogDb, kLogDbScript);
    }
}

std::string systemVersion()
{
    return sqliteShell(kSystemDb, "SELECT value FROM system_table WHERE key = 'release_version';");
}

bool exists(const std::string& path)
{
    // Any failure of `access` counts as absent, not only a missing name.
    return ::access(path.c_str(), F_OK) == 0;
}

mode_t fileMode(const std::string& path)
{
    // Zeroed first, so a failed `stat` yields mode 0, which does not match the 0600 the callers
    // expect either.
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Both databases pass the integrity check and hold every committed row.
void expectCommittedRows()
{
    // The doubled quotes in the script are SQL's escape for one, so 'acct''1' reads back as
    // acct'1. The log check needs the seeded row and therefore does not fit a database made with
    // `withLog` set to false.
    EXPECT_EQ(sqliteShell(kSystemDb, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(sqliteShell(kSystemDb, "SELECT main_account_id || '|' || content FROM snapshot_table;"),
              "acct'1|{\"note\":\"it's\"}");
    EXPECT_EQ(sqliteShell(kSystemDb, "SELECT id FROM backup_restore_event_table;"), "7");
    EXPECT_EQ(sqliteShell(kLogDb, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(sqliteShell(kLogDb, "SELECT type || ':' || time FROM log_table;"), "7016:5");
}

// The migrated secrets read back through the service's own stores, and the stored proxy password is Base64 of
// IV, ciphertext and tag.
void expectSecretsReadable()
{
    // An ASSERT that fails in this helper leaves only the helper; the calling test goes on.
    ASSERT_EQ(SystemDB::initialize(kSystemDb), 0);
    Cache::SystemDBStore store;
    std::string value;
    ASSERT_EQ(store.get("proxy_info", value), 0);
    ProxyInfo proxy;
    ProxyInfo::fromJson(proxy, value);
    // The password is already plain after `fromJson`, while the same call on the raw row further
    // down yields the encrypted text. The decryption thus happens in the store's `get` and not in
    // the parsing.
    EXPECT_EQ(proxy.password, kProxyPassword);
    EXPECT_EQ(proxy.username, "o'neil");
    EXPECT_EQ(proxy.port, 3128);
    EXPECT_TRUE(proxy.use_proxy);

    // The token is read through a credential store set up with the device key, so this only gives
    // the plain value if the migration encrypted it with that same key.
    ASSERT_EQ(CredentialStoreService::instance().init(new AESCipher(getDeviceKeyString()), new Cache::SystemDBStore),
              0);
    ASSERT_EQ(CredentialStoreService::instance().get("id", value), 0);
    EXPECT_EQ(value, kToken);
    SystemDB::deinitialize();

    ProxyInfo raw;
    ProxyInfo::fromJson(raw, sqliteShell(kSystemDb, "SELECT value FROM system_table WHERE key = 'proxy_info';"));
    // Base64 text is longer than the bytes it holds, so a buffer of the text's length is large
    // enough. `length` goes in as the capacity and comes back as the number of bytes decoded.
    std::vector<unsigned char> bytes(raw.password.size());
    size_t length = bytes.size();
    ASSERT_TRUE(base64DecodeStrict(raw.password.data(), raw.password.size(), bytes.data(), &length));
    // The ciphertext is as long as the password, without padding: 12 bytes of IV, 1515 of text and
    // 16 of tag make 1543, stored as 2060 Base64 characters.
    EXPECT_EQ(length, 12 + kProxyPassword.size() + 16);
}

// Runs `body` in the data directory of a private install directory, with the machine id read.
void inDataDirectory(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [&] {
        // The mount starts out empty, so the data directory and its `log` directory, where the
        // updater writes its log, have to be made first.
        ASSERT_EQ(::mkdir(kDataDir.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((kDataDir + "/log").c_str(), 0755), 0);
        agentbackuputils::DeviceInfo::getInstance().initialize();
        // The device key encrypts the fixtures as well as the migrated secrets, so without it no
        // test here can run. The skip returns from this lambda, and `body` is not called.
        if (getDeviceKeyString().empty()) {
            GTEST_SKIP() << "no machine id";
        }
        body();
    });
}

TEST(DatabaseUpdate, EveryApplianceVersionReachesFiveWithItsRowsAndSecrets)
{
    inDataDirectory([] {
        // Version 5 is the round with nothing to migrate. It must pass the same checks, including
        // the file modes and the absence of copies.
        for (int version = 1; version <= 5; ++version) {
            SCOPED_TRACE("system version " + std::to_string(version));
            makeDatabases(version);
            ASSERT_EQ(updateDatabases(), 0);
            EXPECT_EQ(readFile(kDataDir + "/service-status"), "running");
            EXPECT_EQ(systemVersion(), "5");
            EXPECT_EQ(sqliteShell(kLogDb, "SELECT value FROM config_table WHERE key = 'release_version';"), "1");
            // Shows that both columns exist and are empty. A NULL in either would make the whole
            // expression NULL, which would not print the bar.
            EXPECT_EQ(sqliteShell(kSystemDb, "SELECT mssql_info || '|' || oracle_info FROM snapshot_table;"), "|");
            expectCommittedRows();
            expectSecretsReadable();
            for (const std::string& path : {kSystemDb, kLogDb}) {
                EXPECT_EQ(fileMode(path), 0600u);
                EXPECT_FALSE(exists(path + ".bak"));
                EXPECT_FALSE(exists(path + "-journal"));
            }
            EXPECT_EQ(fileMode(kDataDir + "/temp.sqlite"), 0600u);
        }
        // The log file is read once after all rounds: the first message comes from the version 1
        // database and the second from one already at version 5.
        const std::string log = readFile(kDataDir + "/log/db-updater-log.txt");
        EXPECT_NE(log.find("Successfully upgrade system db from 1 to 2"), std::string::npos);
        EXPECT_NE(log.find("current system version 5  >= target system version 5, do nothing"), std::string::npos);
    });
}

TEST(DatabaseUpdate, FirstStartHasNothingToMigrateAndRemovesLeftoverCopies)
{
    inDataDirectory([] {
        // A copy without a live database beside it. It must be deleted and not installed, so no
        // system database exists afterwards.
        palisor::testing::writeFile(kSystemDb + ".bak", "left by a killed start");
        // Longer than the new status, to show that the old text is cut off: "running" written over
        // it without truncation would leave "runningerror and more".
        palisor::testing::writeFile(kDataDir + "/service-status", "update_error and more");
        ASSERT_EQ(updateDatabases(), 0);
        EXPECT_EQ(readFile(kDataDir + "/service-status"), "running");
        EXPECT_FALSE(exists(kSystemDb));
        EXPECT_FALSE(exists(kSystemDb + ".bak"));
    });
}

// Each case starts from version 1 and breaks one thing. In the second only the log database is
// wrong, yet the system file must stay unchanged too, so neither may be installed before both are
// migrated. In the third the column that the step to version 2 adds is already there, so the SQL
// itself fails.
TEST(DatabaseUpdate, FailedMigrationLeavesTheLiveFilesByteForByte)
{
    inDataDirectory([] {
        const struct {
            const char* name;
            const char* systemSql;
            const char* logSql;
            const char* message;
        } kCases[] = {
            {"system version mismatch", "UPDATE system_table SET value = '0' WHERE key = 'release_version';", "",
             "Failed to upgrade datase: version mismatch"},
            {"log version mismatch", "", "UPDATE config_table SET value = '0';",
             "Failed to upgrade datase: version mismatch"},
            {"column already there", "ALTER TABLE snapshot_table ADD COLUMN mssql_info TEXT;", "",
             "Failed to upgrade datase: internal error"},
        };
        for (const auto& test : kCases) {
            SCOPED_TRACE(test.name);
            makeDatabases(1);
            // An empty string means that this database stays as the fixture made it.
            if (*test.systemSql != '\0') {
                sqliteShell(kSystemDb, test.systemSql);
            }
            if (*test.logSql != '\0') {
                sqliteShell(kLogDb, test.logSql);
            }
            // Taken after the case's own change, so the comparison below covers only what the
            // update does.
            const std::string systemBefore = readFile(kSystemDb);
            const std::string logBefore = readFile(kLogDb);
            EXPECT_EQ(updateDatabases(), -1);
            EXPECT_EQ(readFile(kDataDir + "/service-status"), "update_error");
            // Compared inside EXPECT_TRUE, so that a failure does not print two whole binary
            // files.
            EXPECT_TRUE(readFile(kSystemDb) == systemBefore);
            EXPECT_TRUE(readFile(kLogDb) == logBefore);
            EXPECT_FALSE(exists(kSystemDb + ".bak"));
            EXPECT_FALSE(exists(kLogDb + ".bak"));
            EXPECT_NE(readFile(kDataDir + "/log/db-updater-log.txt").find(test.message), std::string::npos);
        }
    });
}

TEST(DatabaseUpdate, MissingLogDatabaseIsCreatedEmptyAtVersionOne)
{
    inDataDirectory([] {
        // Leaves out the log database, which `makeDatabases` has also deleted if it was there.
        makeDatabases(3, false);
        ASSERT_EQ(updateDatabases(), 0);
        EXPECT_EQ(systemVersion(), "5");
        EXPECT_EQ(sqliteShell(kLogDb, "SELECT value FROM config_table WHERE key = 'release_version';"), "1");
        EXPECT_EQ(sqliteShell(kLogDb, "SELECT count(*) FROM log_table;"), "0");
        EXPECT_EQ(fileMode(kLogDb), 0600u);
        // A missing log database is only worth a warning: the update still returns 0 and migrates
        // the system database, unlike the version mismatch above.
        EXPECT_NE(readFile(kDataDir + "/log/db-updater-log.txt").find("[WARNIN]"), std::string::npos);
    });
}

// A child that wrote the system database is killed: mid-transaction with its pages spilled into the file (a hot
// rollback journal), or after commits that sit only in the write-ahead log.
TEST(DatabaseUpdate, CrashLeftoversOfTheLiveDatabaseReachTheCopyConsistently)
{
    inDataDirectory([] {
        // In the first case 3000 rows of 400 characters, about 1.2 MB, overflow a cache of two
        // pages, so changed pages reach the database file before any commit and only the journal
        // can undo them. In the second, automatic checkpoints are off, so both commits stay in the
        // write-ahead log and a plain copy of the main file would miss them.
        const struct {
            const char* name;
            const char* sideFile;
            const char* setup;
            const char* work;
            const char* expectedExtra; // rows of key 'extra'
        } kCases[] = {
            {"hot journal", "-journal", "PRAGMA cache_size = 2;",
             "BEGIN;WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
             "INSERT INTO system_table SELECT 'extra' || i, hex(randomblob(200)) FROM n;",
             "0"},
            {"write-ahead log", "-wal", "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;",
             "INSERT INTO system_table VALUES ('extra1', 'committed');INSERT INTO system_table VALUES ('extra2', "
             "'committed');",
             "2"},
        };
        for (const auto& test : kCases) {
            SCOPED_TRACE(test.name);
            makeDatabases(3);
            // A child process does the writing because only a kill leaves these files behind:
            // closing the connection would roll the transaction back or fold the log into the
            // database.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                sqlite3* db = nullptr;
                // If a statement fails, the child exits normally, which the WIFSIGNALED check in
                // the parent then reports. It uses `_exit` so that it does not run the test
                // program's own cleanup.
                if (sqlite3_open(kSystemDb.c_str(), &db) != SQLITE_OK ||
                    sqlite3_exec(db, test.setup, nullptr, nullptr, nullptr) != SQLITE_OK ||
                    sqlite3_exec(db, test.work, nullptr, nullptr, nullptr) != SQLITE_OK) {
                    ::_exit(1);
                }
                ::raise(SIGKILL);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            // Confirms that the crash left the state the case is about, before the update is tried
            // on it.
            ASSERT_TRUE(exists(kSystemDb + test.sideFile));

            ASSERT_EQ(updateDatabases(), 0);
            EXPECT_EQ(systemVersion(), "5");
            expectCommittedRows();
            // The open transaction must be gone, so 0 rows, while the two committed inserts must
            // both be there.
            EXPECT_EQ(sqliteShell(kSystemDb, "SELECT count(*) FROM system_table WHERE key LIKE 'extra%';"),
                      test.expectedExtra);
            // WAL mode is recorded in the database file and would otherwise carry over to the
            // installed copy.
            EXPECT_EQ(sqliteShell(kSystemDb, "PRAGMA journal_mode;"), "delete");
            // A side file of the old database next to the newly installed one could be applied to
            // a file it does not belong to.
            for (const char* side : {"-journal", "-wal", "-shm"}) {
                EXPECT_FALSE(exists(kSystemDb + side)) << side;
            }
        }
    });
}

// The process is killed before each sync and rename of the install; whatever it left, the databases are whole and
// the next start completes the update.
TEST(DatabaseUpdate, KilledAtEveryStepOfTheInstall)
{
    inDataDirectory([] {
        // There is no upper bound: the loop ends with the first child that gets through the update
        // without being killed, which is when `step` has passed the last counted call.
        for (int step = 1;; ++step) {
            SCOPED_TRACE("killed at install step " + std::to_string(step));
            makeDatabases(3);
            // Static because the hook below captures nothing and could not reach `step`. It is set
            // before the fork, so the child starts with the right value.
            static int killAt = 0;
            killAt = step;
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Installed in the child only, so the parent's own update further down runs
                // without it.
                orvik::os::setIoFaultHook([](orvik::os::IoCall call, orvik::os::FileHandle, size_t&) {
                    // Starts at zero in each child, since the parent does not run the hook and
                    // each fork copies its untouched counter.
                    static int calls = 0;
                    // Other calls do not advance the counter, as the type is tested before the
                    // increment. The kill comes before the sync or rename takes place.
                    if ((call == orvik::os::IoCall::Fsync || call == orvik::os::IoCall::Rename) && ++calls == killAt) {
                        ::raise(SIGKILL);
                    }
                    return 0;
                });
                ::_exit(updateDatabases() == 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            // Separates the planned kill from any other ending; a child that was not killed must
            // have finished its update with success.
            const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            if (!killed) {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
            // Version 4 would mean that a half migrated file had been installed: the copy goes
            // through all its steps first and then takes the live file's place in one rename.
            const std::string version = systemVersion();
            EXPECT_TRUE(version == "3" || version == "5") << version;
            expectCommittedRows();

            // The next start, in the parent: it has to finish from whatever the child left,
            // leftover copies included.
            ASSERT_EQ(updateDatabases(), 0);
            EXPECT_EQ(systemVersion(), "5");
            expectCommittedRows();
            expectSecretsReadable();
            if (!killed) {
                // The first round without a kill is one past the number of calls: with exactly
                // four, steps 1 to 4 kill and step 5 gets through.
                EXPECT_GT(step, 4); // two syncs and two renames at least
                break;
            }
        }
    });
}

// A power cut before every step of an update at start, the content being a row of the system database: what the cut
// leaves reads whole, at the old version or the new, and the next start completes the update.
TEST(DatabaseUpdate, PowerCutAtEveryStepLeavesTheRowsWhole)
{
    inDataDirectory([] {
        makeDatabases(3);
        // A complete update first, so that the log database, the status file and the other
        // expected files already exist when the first cut is tried.
        ASSERT_EQ(updateDatabases(), 0);
        // Outside the data directory, so it does not count as a stray file there, but on the same
        // mount, which the rename into place needs.
        const std::string staging = "/opt/Zelmora/Palisor/staging.sqlite";
        const auto content = [] {
            return sqliteShell(kSystemDb, "SELECT value FROM system_table WHERE key = 'content';");
        };
        const palisor::testing::DurableWriter writer{
            "database update at start",
            [&](const std::string& row) {
                // A live database of the older version holding the row, put in place durably; then the update.
                ::unlink(staging.c_str());
                // Built from nothing each time, because the script's CREATE TABLE would fail on an
                // existing file. The content row uses a key the script does not insert, since a
                // duplicate would be ignored silently.
                sqliteShell(staging, systemDbScript(3) + "INSERT INTO system_table VALUES ('content', " +
                                         sqlTextLiteral(row) + ");");
                if (orvik::os::rename(staging.c_str(), kSystemDb.c_str()) != 0) {
                    throw std::runtime_error("rename of the staged database failed");
                }
                // The sync of the file secures its pages and the sync of the directory its new
                // name. Without the second, a cut could bring back the database that was there
                // before.
                orvik::ScopedFd(orvik::Path(kSystemDb), O_RDONLY).fsync();
                orvik::ScopedFd(orvik::Path(kDataDir), O_RDONLY | O_DIRECTORY).fsync();
                // Thrown and not just checked, since the write function has no result through
                // which it could report that the row was not put in place.
                if (updateDatabases() != 0) {
                    throw std::runtime_error("update failed");
                }
            },
            content,
            [] {
                return palisor::testing::namesIn(
                    kDataDir, {"system-db.sqlite", "log-db.sqlite", "log", "service-status", "temp.sqlite"});
            },
            false,
            // The next start.
            [] { EXPECT_EQ(updateDatabases(), 0); }};
        palisor::testing::expectWholeAfterPowerCuts<orvik::os::setIoFaultHook>(writer, kDataDir);
        // After the last cut and the start that followed it, the database must be at the new
        // version with its seeded rows, not only with the content row.
        EXPECT_EQ(systemVersion(), "5");
        expectCommittedRows();
    });
}

// A copy whose rename into place failed is kept; the next start replaces it and completes the update.
TEST(DatabaseUpdate, CopyWhoseInstallFailedIsKept)
{
    inDataDirectory([] {
        makeDatabases(3);
        {
            // The second rename installs the log database.
            palisor::testing::IoFaultInjector<orvik::os::setIoFaultHook> fault(orvik::os::IoCall::Rename, 2, EIO);
            EXPECT_EQ(updateDatabases(), -1);
            // Makes sure that the -1 came from the injected error and not from an earlier failure.
            // The injector's scope ends right after this, so the second start runs without it.
            EXPECT_TRUE(fault.fired());
        }
        EXPECT_EQ(readFile(kDataDir + "/service-status"), "update_error");
        // The system database was installed by the first rename and stays at 5 although the update
        // as a whole failed. The two files carry separate versions, so one new and one old file
        // can stand side by side.
        EXPECT_EQ(systemVersion(), "5");
        EXPECT_TRUE(exists(kLogDb + ".bak"));
        EXPECT_EQ(fileMode(kLogDb + ".bak"), 0600u) << "a kept copy holds the same rows as the database";
        EXPECT_FALSE(exists(kSystemDb + ".bak"));
        EXPECT_NE(readFile(kDataDir + "/log/db-updater-log.txt").find("Failed to rename '" + kLogDb + ".bak'"),
                  std::string::npos);
        // The log rows are still read from the old live file here, as its replacement did not take
        // place.
        expectCommittedRows();

        // This start finds the system database already at version 5 and a log copy left over, and
        // must end with neither an error nor a copy.
        ASSERT_EQ(updateDatabases(), 0);
        EXPECT_FALSE(exists(kLogDb + ".bak"));
        expectCommittedRows();
        expectSecretsReadable();
    });
}

} // namespace
