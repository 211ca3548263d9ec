/*
 * Drives OracleSoci against a FakeInstance and checks which statements reach it, in what order and
 * with what text. The fake keeps its state as JSON: a test changes it with update(), calls the
 * database object, then looks at read() for the outcome and at executed() for the statements sent.
 * Shutdown and startup are checked by statement order and final status, the other control calls by
 * exact statement text or by the values they return. Bad arguments have to be refused before a
 * statement goes out.
 */
#include "support/captured_log.h"
#include "support/fake_instance.h"

#include "soci-oracle.h"
#include <db-proxy/oracle-command.h>
#include <db-proxy/oracle/oracle-error.h>

#include <palisor/testing/expect_error.h>

#include <gtest/gtest.h>

namespace {

using agentbackuputils::exception::InvalidArgument;
using dbproxy::OracleSoci;
using oracleclient::OracleError;
using Texts = std::vector<std::string>;

ipc::AuthInfo osAuth()
{
    ipc::AuthInfo auth;
    auth.set_type(ipc::OS_AUTH);
    return auth;
}

// What the instance ran after the point the test marked.
class Recorder {
public:
    // The starting point is the length of the log at this moment, so a recorder made after the
    // OracleSoci leaves out whatever the connection itself ran.
    explicit Recorder(const FakeInstance& instance) : _instance(instance), _from(instance.executed().size()) {}
    Texts since() const
    {
        // Held in a local so that both iterators below come from one vector.
        const Texts all = _instance.executed();
        // Needs a log that has only grown since construction; if a test emptied it in between, the
        // start would lie past the end.
        return Texts(all.begin() + static_cast<long>(_from), all.end());
    }

private:
    // Held by reference, so the instance has to outlive the recorder.
    const FakeInstance& _instance;
    size_t _from;
};

TEST(OracleSociShutdownTest, ImmediateShutdownStatementOrderFollowsTheStatus)
{
    // The middle column holds what runs between the status query and the last OCI call. For OPEN
    // the full list is OCI SHUTDOWN 3, STATUS, CLOSE_NORMAL, DISMOUNT, OCI SHUTDOWN 5; for STARTED
    // nothing stands between STATUS and OCI SHUTDOWN 5.
    const struct {
        const char* status;
        Texts between;
    } cases[] = {
        {"OPEN", {oraclecommand::CLOSE_NORMAL, oraclecommand::DISMOUNT}},
        {"MOUNTED", {oraclecommand::DISMOUNT}},
        {"STARTED", {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.status);
        // A new instance for each row, because the shutdown leaves the previous one in SHUTDOWN.
        FakeInstance instance(testCase.status);
        KSTUtils::abort_t abort = 0;
        OracleSoci db(osAuth(), abort, true);
        Recorder recorder(instance);
        db.shutdownImmediate();
        Texts expected{"OCI SHUTDOWN 3", oraclecommand::STATUS};
        expected.insert(expected.end(), testCase.between.begin(), testCase.between.end());
        expected.push_back("OCI SHUTDOWN 5");
        EXPECT_EQ(recorder.since(), expected);
        EXPECT_EQ(instance.read()["status"].asString(), "SHUTDOWN");
    }
}

TEST(OracleSociShutdownTest, AFailedStatusQueryIsLoggedAndTheFinalCallStillMade)
{
    FakeInstance instance("OPEN");
    KSTUtils::abort_t abort = 0;
    OracleSoci db(osAuth(), abort, true);
    instance.update([](Json::Value& state) {
        // Picks the next statement by number: with 4 counted so far, number 5 fails. This has to
        // be set after the connection is made, or statements run by the constructor could use up
        // the failure.
        state["fail_statement"]["number"] = state["statements_executed"].asUInt64() + 1;
        state["fail_statement"]["ora"] = 3113;
    });
    CapturedLog log;
    db.shutdownImmediate();
    // shutdownImmediate() keeps the Oracle error to itself and logs it; if it threw, the test
    // would end before this line. The text stops after the number, so the rest of Oracle's message
    // is free to vary.
    EXPECT_TRUE(log.contains("shutdown database encounter failed: [ORA-03113")) << log.text();
    EXPECT_EQ(instance.read()["status"].asString(), "SHUTDOWN");
    EXPECT_EQ(instance.executed().back(), "OCI SHUTDOWN 5");
}

TEST(OracleSociStartupTest, StartupNomountThenMountAndOpen)
{
    FakeInstance instance("SHUTDOWN");
    KSTUtils::abort_t abort = 0;
    // Built without connecting, as the instance is still down; startupNomount() is what leaves the
    // object connected.
    OracleSoci db(osAuth(), abort, false);
    db.startupNomount(instance.pfile());
    EXPECT_TRUE(db.isConnected());
    EXPECT_EQ(db.getStatus(), oracle::Status::STARTED);
    db.alterMount();
    db.alterOpen();
    EXPECT_EQ(db.getStatus(), oracle::Status::OPEN);
    // Caught by hand because the number has to be checked as well as the type: a second startup
    // must answer ORA-01081 and leave the instance running for the shutdown below.
    try {
        db.startupNomount("");
        FAIL() << "started a running instance";
    } catch (const OracleError& error) {
        EXPECT_EQ(error.oraNumber(), 1081);
    }
    db.shutdownAbort();
    EXPECT_EQ(instance.read()["status"].asString(), "SHUTDOWN");
    EXPECT_EQ(instance.executed().back(), "OCI SHUTDOWN 4");
}

// The ORA number a call answered with; 0 when it succeeded.
int answeredOra(const std::function<void()>& call)
{
    // Only Oracle's own errors become a number. An exception of another type passes through and
    // fails the test, so a refused argument can't be mistaken for an answer from the instance.
    try {
        call();
    } catch (const oracleclient::OracleError& error) {
        return error.oraNumber();
    }
    return 0;
}

TEST(OracleSociControlTest, TemplatesCarryTheirArgumentsThroughTheSubstitutionRules)
{
    FakeInstance instance("OPEN");
    KSTUtils::abort_t abort = 0;
    OracleSoci db(osAuth(), abort, true);
    const std::string old_path = instance.dataDir() + "/users01.dbf";
    // The rows run from top to bottom on one instance and their changes stay, so the row that sets
    // MOUNTED also serves the rows below it. In setParameter() a true third argument lets _omf
    // through in double quotes, and a true fourth argument sends the value as a quoted literal
    // with its apostrophe doubled.
    const struct {
        std::function<void()> run;
        std::string sent;
    } cases[] = {
        {[&] { db.addRedoGroup(4, 1024, {}); }, "ALTER DATABASE ADD LOGFILE GROUP 4 SIZE 1024"},
        {[&] {
             // The apostrophe in b'.log arrives as two, which keeps it inside the SQL literal
             // instead of ending it.
             db.addRedoGroup(5, 2048, {instance.dataDir() + "/a.log", instance.dataDir() + "/b'.log"});
         },
         "ALTER DATABASE ADD LOGFILE GROUP 5 ('" + instance.dataDir() + "/a.log', '" + instance.dataDir() +
             "/b''.log') SIZE 2048"},
        {[&] { db.dropRedoGroup(4); }, "ALTER DATABASE DROP LOGFILE GROUP 4"},
        {[&] { db.setParameter("_omf", "disabled", true, false); },
         "ALTER SYSTEM SET \"_omf\" = disabled SCOPE=SPFILE"},
        {[&] { db.setParameter("db_create_file_dest", "/u02/it's", false, true); },
         "ALTER SYSTEM SET db_create_file_dest = '/u02/it''s' SCOPE=SPFILE"},
        {[&] { db.resetParameter("_omf"); }, "ALTER SYSTEM RESET \"_omf\" SCOPE=SPFILE"},
        {[&] {
             // Every path gets its own quotes, with a comma and a space between them.
             db.setControlfile({"/c/1.ctl", "/c/2.ctl"});
         },
         "ALTER SYSTEM SET CONTROL_FILES='/c/1.ctl', '/c/2.ctl' SCOPE=SPFILE"},
        {[&] { db.renameFile(old_path, "/n/users01.dbf"); },
         "ALTER DATABASE RENAME FILE '" + old_path + "' TO '/n/users01.dbf'"},
        {[&] { db.AddTempFile(4096, ""); }, "ALTER TABLESPACE TEMP ADD TEMPFILE SIZE 4096"},
        {[&] { db.AddTempFile(4096, "/t/temp02.dbf"); },
         "ALTER TABLESPACE TEMP ADD TEMPFILE '/t/temp02.dbf' SIZE 4096"},
        {[&] { db.dropTempFile("/t/temp02.dbf"); }, "ALTER DATABASE TEMPFILE '/t/temp02.dbf' DROP"},
        {[&] { db.flashback(true); }, "ALTER DATABASE FLASHBACK ON"},
        {[&] { db.alterSession("SALES"); }, "ALTER SESSION SET CONTAINER=SALES"},
        // Recovery runs on a mounted database, where Oracle asks for the next log or misses the named one.
        {[&] {
             // Changes the state without running a statement, so the recorder already in place
             // still sees just the RECOVER.
             instance.update([](Json::Value& state) { state["status"] = "MOUNTED"; });
             EXPECT_EQ(answeredOra([&] { db.PITRecoverTimeStart("2026-12-18 09:00:00"); }), 279);
         },
         "ALTER DATABASE RECOVER UNTIL TIME '2026-12-18 09:00:00' USING BACKUP CONTROLFILE"},
        {[&] { EXPECT_EQ(answeredOra([&] { db.appendArchiveLog("/a/1_7.arc"); }), 308); },
         "ALTER DATABASE RECOVER LOGFILE '/a/1_7.arc'"},
        {[&] { EXPECT_EQ(answeredOra([&] { db.PITRecoverStart(); }), 279); }, oraclecommand::PIT_RECOVER},
        {[&] { db.PITRecoverEnd(); }, "ALTER DATABASE RECOVER CANCEL"},
        {[&] { db.RestrictedSession(); }, oraclecommand::RESTRICTED_SESSION},
    };
    for (const auto& testCase : cases) {
        Recorder recorder(instance);
        testCase.run();
        // Comparing the whole list also shows that no extra statement went out beside the expected
        // one.
        EXPECT_EQ(recorder.since(), Texts{testCase.sent});
    }
    // These look at what the rows left behind. The parameter is stored as it was written in the
    // statement, so its quotes and doubled apostrophe are still there.
    EXPECT_TRUE(db.flashback());
    EXPECT_EQ(instance.read()["data_files"][1]["name"].asString(), "/n/users01.dbf");
    EXPECT_EQ(instance.read()["spfile_parameters"]["db_create_file_dest"].asString(), "'/u02/it''s'");
}

TEST(OracleSociControlTest, RejectedArgumentsRunNothing)
{
    FakeInstance instance("OPEN");
    KSTUtils::abort_t abort = 0;
    OracleSoci db(osAuth(), abort, true);
    // Names and words holding a space, a semicolon or a double quote, a value carrying a further
    // clause, and _omf without the third argument that lets it through above. The last string is
    // built with a length of 3 because a plain literal would end at its zero byte and lose the b.
    const std::function<void()> refused[] = {
        [&] { db.dropGuaranteeRestorePoint("before upgrade", ""); },
        [&] { db.dropGuaranteeRestorePoint("BEFORE_UPGRADE", "SALES;DROP"); },
        [&] { db.alterSession("CDB$ROOT x"); },
        [&] { db.adjustPDB("SALES\"", "READ WRITE"); },
        [&] { db.adjustPDB("SALES", "READ WRITE; DROP"); },
        [&] { db.setParameter("processes", "300 SCOPE=MEMORY", false, false); },
        [&] { db.setParameter("_omf", "x", false, false); },
        [&] { db.resetParameter("a\"b"); },
        [&] { db.PITRecoverTimeStart(std::string("a\0b", 3)); },
    };
    // Counted after connecting, so a difference at the end can only come from the refused calls.
    const size_t before = instance.executed().size();
    for (const auto& call : refused) {
        EXPECT_THROW(call(), InvalidArgument);
    }
    EXPECT_EQ(instance.executed().size(), before);
}

TEST(OracleSociControlTest, RedoGroupsRestorePointsAndFilesAreRead)
{
    FakeInstance instance("OPEN");
    instance.update([](Json::Value& state) {
        Json::Value point;
        point["name"] = "DB_POINT";
        point["pdb"] = "";
        state["restore_points"].append(point);
        point["name"] = "PDB_POINT";
        point["pdb"] = "SALES";
        // append() stored a copy of the first point, so the same object can be refilled for the
        // second.
        state["restore_points"].append(point);
        state["temp_files"][0]["status"] = "OFFLINE";
        state["temp_files"][0]["pdb"] = "SALES";
        state["data_files"][1]["status"] = "RECOVER";
        // A third wording besides plain on and off; flashback() has to report it as true further
        // down.
        state["flashback_on"] = "RESTORE POINT ONLY";
    });
    KSTUtils::abort_t abort = 0;
    OracleSoci db(osAuth(), abort, true);

    const auto groups = db.getRedoGroup();
    ASSERT_EQ(groups.size(), 3);
    // The expected order is 1, 3, 2 and not numeric: the CURRENT group comes last. The checks by
    // index depend on it.
    EXPECT_EQ(groups[0].group(), 1u);
    EXPECT_EQ(groups[1].group(), 3u);
    EXPECT_EQ(groups[2].group(), 2u);
    EXPECT_EQ(groups[2].status(), oracle::RedoStatus::CURRENT);
    EXPECT_EQ(groups[0].files(), instance.dataDir() + "/redo01.log");
    EXPECT_EQ(db.getRedoByGroup(3), Texts{instance.dataDir() + "/redo03.log"});

    const auto points = db.getGuaranteeRestorePoint();
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].name, "DB_POINT");
    EXPECT_EQ(points[0].pdb_name, "");
    EXPECT_EQ(points[1].pdb_name, "SALES");
    Recorder recorder(instance);
    // A PDB name adds the FOR PLUGGABLE DATABASE clause; without one the statement ends after the
    // restore point.
    db.dropGuaranteeRestorePoint("PDB_POINT", "SALES");
    db.dropGuaranteeRestorePoint("DB_POINT", "");
    EXPECT_EQ(recorder.since(),
              (Texts{"DROP RESTORE POINT PDB_POINT FOR PLUGGABLE DATABASE SALES", "DROP RESTORE POINT DB_POINT"}));
    EXPECT_TRUE(db.getGuaranteeRestorePoint().empty());

    const auto offline = db.getOfflineTempFile();
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline[0].pdb_name, "SALES");
    EXPECT_EQ(offline[0].size, 33554432u);
    // Only the file marked RECOVER above is returned; the one before it in the state is left out.
    const auto files = db.checkDataFile();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].status, "RECOVER");
    EXPECT_TRUE(db.flashback());
    db.flashback(false);
    EXPECT_FALSE(db.flashback());
}

TEST(OracleSociControlTest, ParameterFilesAndPluggableDatabases)
{
    FakeInstance instance("OPEN");
    instance.update([](Json::Value& state) {
        Json::Value pdb;
        pdb["name"] = "SALES";
        pdb["guid"] = "G";
        pdb["open_mode"] = "MOUNTED";
        state["pdbs"].append(pdb);
        state["cdb"] = "YES";
    });
    KSTUtils::abort_t abort = 0;
    OracleSoci db(osAuth(), abort, true);
    db.adjustPDB("SALES", "READ ONLY");
    EXPECT_EQ(db.getPDBOpenMode("SALES"), oracle::PDBOpenMode::READ_ONLY);
    // SALES is already open read-only here, and the call still has to bring it to READ WRITE.
    db.openAllPDBs();
    EXPECT_EQ(db.getPDBOpenMode("SALES"), oracle::PDBOpenMode::READ_WRITE);

    db.PFileToSPFile(instance.pfile());
    // An exact list: a parameter left over from the earlier server parameter file would fail the
    // comparison.
    EXPECT_EQ(instance.read()["spfile_parameters"].getMemberNames(), Texts{"db_name"});
}

} // namespace
