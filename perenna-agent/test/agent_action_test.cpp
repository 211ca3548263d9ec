// Starts threads: the loopback server's.
// Which agent action the backup server orders for an agent repository, asked of the scripted loopback backup server:
// the cached ids go in calls of at most 1024, the first answer that is not None ends the query, the file a resumed
// stream continues is never asked about, and a damaged or missing cached-file list is forgiven only under Rebuild.
#include "zelmdedup-agent/rebuild/agent_action.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/temp_dir.h"
#include "support/agent_destination.h"
#include "support/agent_repository.h"
#include "task.pb.h"
#include "zelmdedup-engine/repository/repo_cached_files.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

namespace Task = DedupEngine::Grpc::Backup::Task;
using agent_test::taskMethod;
using DedupAgent::AgentAction;
using palisor::testing::Outcome;

// The cached ids from..to, without `except`.
std::vector<uint64_t> ids(uint64_t from, uint64_t to, std::optional<uint64_t> except = std::nullopt)
{
    // A `from` above `to` gives an empty list: ids(1, 0) stands for a repository without cached
    // files.
    std::vector<uint64_t> out;
    for (uint64_t id = from; id <= to; ++id) {
        // A plain id is unequal to an empty optional, so without `except` every id passes.
        if (id != except) {
            out.push_back(id);
        }
    }
    return out;
}

// Stored is a readable list, which may be empty; Damaged is a stored list with its last byte
// changed; Missing has no list file. An empty list and a missing one are different cases: the
// first expects no warning, the second does.
enum class CachedList { Stored, Damaged, Missing };

// Each case builds a fresh repository and server, runs one query and compares the result or the
// exception, the ids the server received call by call, and the log. A failed ASSERT ends the whole
// table; a failed EXPECT lets the later cases run.
TEST(AgentActionQuery, IdsGoInCallsOf1024UntilAnAnswerThatIsNotNoneAndOnlyARebuildForgivesADamagedList)
{
    struct Case {
        const char* name;
        CachedList list;
        uint64_t cachedIds; // the ids 1..cachedIds when stored
        std::optional<uint64_t> suspendFid;
        // One scripted answer for each expected call, in order, so its length matches that of
        // `sent`.
        std::vector<AgentAction> answers;
        // What the server received: the ids of each call in order.
        std::vector<std::vector<uint64_t>> sent;
        // Compared only when `error` is null; in a throwing row the None just fills the position.
        AgentAction result = Task::None;
        // Or the class and a part of the message of what the query throws.
        const std::type_info* error = nullptr;
        // Empty matches whatever text was thrown, as the missing list under Compact relies on.
        std::string message;
        // The warning that the cached-file list could not be read.
        std::string warning;
    };
    // Fields left off the end of a row keep their defaults: result None, no error, no warning. In
    // the `sent` column {{}} is one call with no ids and {} is no call at all. The resumed-file
    // row shows that the exclusion comes before the split: 1025 ids without 7 are 1024, which fit
    // one call. The damaged rows store ids 1 to 3, yet the call carries none, since the list could
    // not be read.
    const std::vector<Case> cases = {
        {"no cached file: one empty call", CachedList::Stored, 0, std::nullopt, {Task::Compact}, {{}}, Task::Compact},
        {"1024 ids: one call", CachedList::Stored, 1024, std::nullopt, {Task::None}, {ids(1, 1024)}},
        {"1025 ids: 1024, then 1",
         CachedList::Stored,
         1025,
         std::nullopt,
         {Task::None, Task::Rebuild},
         {ids(1, 1024), {1025}},
         Task::Rebuild},
        {"1025 ids, the first answer Compact: no second call",
         CachedList::Stored,
         1025,
         std::nullopt,
         {Task::Compact},
         {ids(1, 1024)},
         Task::Compact},
        {"2048 ids answered None twice: no third call",
         CachedList::Stored,
         2048,
         std::nullopt,
         {Task::None, Task::None},
         {ids(1, 1024), ids(1025, 2048)}},
        {"the resumed file is not asked about", CachedList::Stored, 1025, 7, {Task::None}, {ids(1, 1025, 7)}},
        {"a resumed file the list lacks: no call",
         CachedList::Stored,
         3,
         9,
         {},
         {},
         Task::None,
         &typeid(orvik::exception::DedupEngine::DedupException),
         "Suspend file ID [ 9 ] is not in repo cached files"},
        {"damaged list, Rebuild: forgiven",
         CachedList::Damaged,
         3,
         std::nullopt,
         {Task::Rebuild},
         {{}},
         Task::Rebuild,
         nullptr,
         "",
         "Handle DataCorrupt - caught orvik::exception"},
        {"damaged list, None: raised",
         CachedList::Damaged,
         3,
         std::nullopt,
         {Task::None},
         {{}},
         Task::None,
         &typeid(orvik::exception::DataCorrupt),
         "invalid repo file data CRC",
         "Handle DataCorrupt"},
        {"damaged list, Compact: raised",
         CachedList::Damaged,
         3,
         std::nullopt,
         {Task::Compact},
         {{}},
         Task::None,
         &typeid(orvik::exception::DataCorrupt),
         "invalid repo file data CRC",
         "Handle DataCorrupt"},
        {"damaged list and a resumed file: no suspend check, Rebuild forgiven",
         CachedList::Damaged,
         3,
         9,
         {Task::Rebuild},
         {{}},
         Task::Rebuild,
         nullptr,
         "",
         "Handle DataCorrupt"},
        {"missing list, Rebuild: forgiven",
         CachedList::Missing,
         0,
         std::nullopt,
         {Task::Rebuild},
         {{}},
         Task::Rebuild,
         nullptr,
         "",
         "Handle FileNotExist - caught orvik::exception"},
        {"missing list, Compact: raised",
         CachedList::Missing,
         0,
         std::nullopt,
         {Task::Compact},
         {{}},
         Task::None,
         &typeid(orvik::exception::FileNotExist),
         "",
         "Handle FileNotExist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const palisor::testing::TempDir root;
        agent_test::createAgentRepository(root.path(), false, DedupEngine::DedupSource::Agent,
                                          orvik::AuthInfo::VyreBackup);
        const DedupEngine::RepositoryAgent repository{orvik::Path(root.path())};
        const DedupEngine::RepoCachedFiles cached(repository.getDataPath());
        if (c.list == CachedList::Missing) {
            // It does not matter whether the new repository already has a list file: remove
            // returns false for an absent path and does not throw.
            std::filesystem::remove(cached.getFilePath().str());
        } else {
            const std::vector<uint64_t> stored = ids(1, c.cachedIds);
            cached.save(std::set<uint64_t>(stored.begin(), stored.end()));
        }
        if (c.list == CachedList::Damaged) {
            std::string bytes = palisor::testing::readFile(cached.getFilePath().str());
            // The new byte differs from the old one whichever it was: a final ']' becomes '}',
            // another byte becomes ']'. The length stays the same, so the expected error is the
            // CRC one.
            bytes.back() = bytes.back() == ']' ? '}' : ']';
            palisor::testing::writeFile(cached.getFilePath().str(), bytes);
        }
        palisor::testing::LoopbackBackupServer server;
        std::vector<Outcome> outcomes;
        for (const AgentAction answer : c.answers) {
            Task::GetAgentAction::Response response;
            response.set_agent_action(answer);
            outcomes.push_back(Outcome::reply(response));
        }
        server.script(taskMethod("GetAgentAction"), outcomes);
        // Capture starts after the list was written and damaged, so log lines of the set-up stay
        // out of the checks below.
        const palisor::testing::CapturedLog<Logger> log;
        ASSERT_TRUE(log.ready());

        std::optional<AgentAction> result;
        std::string thrown;
        const std::type_info* thrownClass = nullptr;
        try {
            result = DedupAgent::getAgentAction(repository, agent_test::krtDestination(server.port()),
                                                orvik::TargetInfo{"host", "h-1"}, c.suspendFid);
        } catch (const orvik::exception::Exception& e) {
            thrown = e.what();
            // typeid on the reference gives the class actually thrown, not the base caught here,
            // and the type_info it points to outlives the exception.
            thrownClass = &typeid(e);
        }
        if (c.error == nullptr) {
            EXPECT_EQ(result, c.result) << thrown;
        } else {
            EXPECT_EQ(result, std::nullopt);
            // The class must match exactly: one derived from the expected class fails too.
            EXPECT_TRUE(thrownClass != nullptr && *thrownClass == *c.error) << thrown;
            EXPECT_NE(thrown.find(c.message), std::string::npos) << thrown;
        }

        std::vector<std::vector<uint64_t>> sent;
        for (const auto& call : server.callsOf(taskMethod("GetAgentAction"))) {
            Task::GetAgentAction::Request request;
            ASSERT_TRUE(call.parseRequest(request));
            sent.emplace_back(request.fids().begin(), request.fids().end());
            EXPECT_EQ(call.metadataValue("x_target_type"), "host");
        }
        EXPECT_EQ(sent, c.sent);
        // Counts calls to other methods as well, so the row with the unknown resumed file proves
        // that the query throws without contacting the server.
        EXPECT_EQ(server.calls().size(), c.sent.size()) << "nothing but the action query reaches the server";
        if (c.warning.empty()) {
            // "Handle " is common to the DataCorrupt and FileNotExist warnings, so either one
            // fails a case that expects none.
            EXPECT_FALSE(log.contains("Handle ")) << log.text();
        } else {
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        }
    }
}

} // namespace
