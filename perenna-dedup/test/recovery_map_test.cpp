/*
 * Pins how a recovery map, one active account plus an ordered list of archived ones, is loaded,
 * changed, written and cached. LoadMap answers from a cache keyed by the path's text and reads the
 * file when it has no entry, while LoadMapFromFile goes to the file. saveMap writes the JSON and
 * then refreshes the entry of the path it was given. The cache is static state that outlives a
 * single test, so the tests work in temporary directories.
 */
#include "path_expand/recovery_map.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/path.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;

namespace {

using Accounts = std::vector<std::string>;
using palisor::testing::readFile;
using palisor::testing::writeFile;

} // namespace

TEST(RecoveryMapTest, MissingFileGivesTheDefaultAccount)
{
    // Has to be in place before the load: with no file to read, the map takes its active account
    // from this variable.
    const palisor::testing::ScopedEnv defaultAccount("DEFAULT_STORAGE", "acct-default");
    palisor::testing::TempDir dir;
    const orvik::Path path(dir / "recovery_map.json");

    const RecoveryMap loaded = RecoveryMap::LoadMap(path);
    EXPECT_EQ(loaded.getActiveAccount(), "acct-default");
    EXPECT_TRUE(loaded.getArchivedAccount().empty());
    EXPECT_EQ(loaded.getAllAccounts(), Accounts{"acct-default"});
    EXPECT_FALSE(path.exists());
}

TEST(RecoveryMapTest, SavedMapIsServedFromTheCacheAndTheFile)
{
    palisor::testing::TempDir dir;
    const orvik::Path path(dir / "recovery_map.json");
    writeFile(path.str(), R"({"active_account":"A","archived_account":[]})");

    RecoveryMap map = RecoveryMap::LoadMap(path);
    // Each change appends the previous active account to the archive, so A with [] becomes B with
    // [A] and then C with [A, B].
    map.setNewActiveAccount("B");
    map.setNewActiveAccount("C");
    EXPECT_EQ(map.getActiveAccount(), "C");
    EXPECT_EQ(map.getArchivedAccount(), (Accounts{"A", "B"}));
    EXPECT_EQ(map.getAllAccounts(), (Accounts{"C", "A", "B"}));
    // The loaded copy is a value: the cache does not change with it.
    EXPECT_EQ(RecoveryMap::LoadMap(path).getActiveAccount(), "A");

    map.saveMap(path);
    EXPECT_EQ(readFile(path.str()), R"({"active_account":"C","archived_account":["A","B"]})");
    // LoadMap shows that saving replaced the cached A, LoadMapFromFile that the same state reached
    // the disk.
    for (const RecoveryMap& reloaded : {RecoveryMap::LoadMap(path), RecoveryMap::LoadMapFromFile(path)}) {
        EXPECT_EQ(reloaded.getActiveAccount(), "C");
        EXPECT_EQ(reloaded.getArchivedAccount(), (Accounts{"A", "B"}));
    }
    EXPECT_EQ(map.toStr(), readFile(path.str()));
}

TEST(RecoveryMapTest, SettingTheActiveAccountAgainArchivesACopy)
{
    palisor::testing::TempDir dir;
    RecoveryMap map = RecoveryMap::LoadMapFromFile(dir / "none.json");
    const std::string first = map.getActiveAccount();
    // There is no check for an unchanged name: the old value is archived as usual, and the account
    // is then listed twice.
    map.setNewActiveAccount(first);
    EXPECT_EQ(map.getAllAccounts(), (Accounts{first, first}));
}

TEST(RecoveryMapTest, CacheIgnoresChangesMadeBehindIt)
{
    palisor::testing::TempDir dir;
    const orvik::Path path(dir / "recovery_map.json");
    writeFile(path.str(), R"({"active_account":"old","archived_account":[]})");
    EXPECT_EQ(RecoveryMap::LoadMap(path).getActiveAccount(), "old");

    writeFile(path.str(), R"({"active_account":"new","archived_account":["old"]})");
    EXPECT_EQ(RecoveryMap::LoadMap(path).getActiveAccount(), "old");
    EXPECT_EQ(RecoveryMap::LoadMapFromFile(path).getActiveAccount(), "new");
}

TEST(RecoveryMapTest, EachTextFormOfAPathHasItsOwnEntry)
{
    palisor::testing::TempDir dir;
    const orvik::Path plain(dir / "recovery_map.json");
    const orvik::Path doubled(dir.path() + "//recovery_map.json");
    writeFile(plain.str(), R"({"active_account":"A","archived_account":[]})");
    RecoveryMap map = RecoveryMap::LoadMap(plain);
    // Creates the second entry while the file still says A; a first load after the save below
    // would read B and prove nothing.
    EXPECT_EQ(RecoveryMap::LoadMap(doubled).getActiveAccount(), "A");

    map.setNewActiveAccount("B");
    map.saveMap(plain);
    EXPECT_EQ(RecoveryMap::LoadMap(plain).getActiveAccount(), "B");
    // The save refreshed just the entry of the plain text, so this one still gives A although the
    // file on disk says B.
    EXPECT_EQ(RecoveryMap::LoadMap(doubled).getActiveAccount(), "A");
}

TEST(RecoveryMapTest, ReadsTheFileFormat)
{
    struct Case {
        std::string text;
        std::string active;
        Accounts archived;
    };
    // A missing or null active_account becomes an empty name, and scalars turn into text, so 12
    // gives "12" and true gives "true". Member order is free and unknown members are skipped.
    const std::vector<Case> cases = {
        {R"({"active_account":"A","archived_account":[]})", "A", {}},
        {R"({"archived_account":["x","y"]})", "", {"x", "y"}},
        {R"({"active_account":null,"archived_account":[]})", "", {}},
        {R"({"active_account":12,"archived_account":[true,3,null,"s"]})", "12", {"true", "3", "", "s"}},
        {R"({"archived_account":["z"],"other":{"k":1},"active_account":"A"})", "A", {"z"}},
    };
    palisor::testing::TempDir dir;
    int index = 0;
    for (const Case& c : cases) {
        const std::string path = dir / ("map" + std::to_string(index++) + ".json");
        writeFile(path, c.text);
        const RecoveryMap map = RecoveryMap::LoadMapFromFile(path);
        EXPECT_EQ(map.getActiveAccount(), c.active) << c.text;
        EXPECT_EQ(map.getArchivedAccount(), c.archived) << c.text;
    }
}

TEST(RecoveryMapTest, RefusesMalformedFilesAndCachesNothing)
{
    struct Case {
        std::string text;
        std::string messageEnd;
    };
    // archived_account must be present and be an array of scalars, and the root must be an object.
    // active_account may be left out, but it may not be an array.
    const std::vector<Case> cases = {
        {R"({"active_account":"A","archived_account":"B"})",
         // The member's text is shown masked.
         R"(parse json[")" + orvik::Grpc::LogMsgProcessor::MaskValue("B") +
             R"("] failed, member is not array [archived_account])"},
        {R"({"active_account":"A"})", "failed, no member [archived_account]"},
        {R"({"active_account":["A"],"archived_account":[]})", ""},
        {R"({"active_account":"A","archived_account":[{"k":1}]})", ""},
        {R"([1,2])", ""},
        {"not json", ""},
    };
    palisor::testing::TempDir dir;
    int index = 0;
    for (const Case& c : cases) {
        const orvik::Path path(dir / ("bad" + std::to_string(index++) + ".json"));
        writeFile(path.str(), c.text);
        expectError<ex::InvalidArgument>([&] { RecoveryMap::LoadMap(path); }, c.messageEnd);

        // The same path now gets valid text. Had the failed load left an entry, this LoadMap would
        // return it instead of reading the file.
        writeFile(path.str(), R"({"active_account":"fixed","archived_account":[]})");
        EXPECT_EQ(RecoveryMap::LoadMap(path).getActiveAccount(), "fixed") << c.text;
    }
}

TEST(RecoveryMapTest, FailedSaveLeavesTheCache)
{
    palisor::testing::TempDir dir;
    // The parent directory does not exist, so loading finds no file and caches the default map,
    // and saving cannot create one.
    const orvik::Path unwritable(dir / "missing/recovery_map.json");
    const RecoveryMap before = RecoveryMap::LoadMap(unwritable);
    RecoveryMap changed = before;
    changed.setNewActiveAccount("B");

    EXPECT_THROW(changed.saveMap(unwritable), ex::Exception);
    // The entry may change only once the write has succeeded, otherwise readers would see B, which
    // no file holds.
    EXPECT_EQ(RecoveryMap::LoadMap(unwritable).toStr(), before.toStr());
}

TEST(RecoveryMapTest, SerializeWritesBothMembers)
{
    // An empty archive is written as [] rather than dropped, because the loader refuses a file
    // without that member.
    const Json::Value json = RecoveryMap::Serialize("A", {});
    EXPECT_EQ(orvik::fmt::to_string(json), R"({"active_account":"A","archived_account":[]})");
}

TEST(RecoveryMapTest, ConcurrentLoadersAgree)
{
    palisor::testing::TempDir dir;
    const orvik::Path path(dir / "recovery_map.json");
    writeFile(path.str(), R"({"active_account":"A","archived_account":["x"]})");
    std::vector<std::string> seen(8);
    {
        // This scope ends by joining the threads, which makes seen complete before it is read
        // below.
        std::vector<std::jthread> loaders;
        for (size_t i = 0; i < seen.size(); ++i) {
            loaders.emplace_back([&, i] { seen[i] = RecoveryMap::LoadMap(path).toStr(); });
        }
    }
    for (const std::string& text : seen) {
        EXPECT_EQ(text, R"({"active_account":"A","archived_account":["x"]})");
    }
}
