/*
 * Exercises the SQLite wrappers against real database files: error mapping, typed binding and
 * reading, transactions, lock waits, column lists and integrity checks. A ScopedDb hands out
 * statements through prepare and transactions through begin, and the tests rely on block ends to
 * finalize, roll back or close. The helpers exec and countRows run one statement each, so a test
 * can change the data and then count what survived. Some failures arrive as exceptions whose
 * class, code and text are compared, while others appear only on stderr, which is captured around
 * the scope that causes them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_database.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::ScopedDb;
using orvik::ScopedStmt;
using orvik::TransactionMode;
namespace ex = orvik::exception;

constexpr int kCreateFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Steps the statement once and lets it go at the end of the call. SQLITE_ROW is accepted too, for
// statements that return a row. A failed ASSERT leaves only this helper, so the calling test
// carries on with its next line.
void exec(const ScopedDb& db, const std::string& sql)
{
    ScopedStmt stmt = db.prepare(sql);
    const int rc = stmt.step();
    ASSERT_TRUE(rc == SQLITE_DONE || rc == SQLITE_ROW) << sql << ": " << db.errmsg();
}

// The table name is pasted into the SQL unquoted, so it must be a plain identifier. count(*) gives
// one row even for an empty table, which is why a single step is enough and SQLITE_ROW is
// expected.
int64_t countRows(const ScopedDb& db, const std::string& table)
{
    ScopedStmt stmt = db.prepare("SELECT count(*) FROM " + table + ";");
    EXPECT_EQ(stmt.step(), SQLITE_ROW);
    return stmt.getInt64(0);
}

// GoogleTest builds a new fixture object for each test, so every test has its own directory and
// its database does not exist until the test opens it with the create flag.
class ScopedDbTest : public ::testing::Test {
protected:
    std::string dbPath() const { return _dir / "test.db"; }

    palisor::testing::TempDir _dir;
};

// The exception class depends on the SQLite code and, for some codes, on errno as well. For
// example, SQLITE_FULL gives NoQuota when errno is EDQUOT and NoSpace when it is 0, and
// SQLITE_CANTOPEN falls back to DbError when errno says nothing.
TEST(ThrowDbErrorTest, ClassFollowsResultCodeAndErrno)
{
    struct Case {
        int sqlErr;
        int errnoValue;
        std::string className;
        // Usually the same number as sqlErr, but the two constraint rows expect 0, so a caller has
        // to recognise a duplicate by its class and not by its code.
        int errorCode;
    };
    const Case cases[] = {
        {SQLITE_PERM, 0, ex::NoPerm::_ExceptionName, SQLITE_PERM},
        {SQLITE_READONLY, 0, ex::FsReadonly::_ExceptionName, SQLITE_READONLY},
        {SQLITE_IOERR, EDQUOT, ex::NoQuota::_ExceptionName, SQLITE_IOERR},
        {SQLITE_IOERR, ENOSPC, ex::NoSpace::_ExceptionName, SQLITE_IOERR},
        {SQLITE_IOERR, EIO, ex::IOError::_ExceptionName, SQLITE_IOERR},
        {SQLITE_CORRUPT, 0, ex::DataCorrupt::_ExceptionName, SQLITE_CORRUPT},
        {SQLITE_FULL, EDQUOT, ex::NoQuota::_ExceptionName, SQLITE_FULL},
        {SQLITE_FULL, 0, ex::NoSpace::_ExceptionName, SQLITE_FULL},
        {SQLITE_CANTOPEN, ENOENT, ex::FileNotExist::_ExceptionName, SQLITE_CANTOPEN},
        {SQLITE_CANTOPEN, EACCES, ex::NoPerm::_ExceptionName, SQLITE_CANTOPEN},
        {SQLITE_CANTOPEN, EPERM, ex::NoPerm::_ExceptionName, SQLITE_CANTOPEN},
        {SQLITE_CANTOPEN, 0, ex::DbError::_ExceptionName, SQLITE_CANTOPEN},
        {SQLITE_CONSTRAINT, 0, ex::SqlDuplicate::_ExceptionName, 0},
        {SQLITE_CONSTRAINT_UNIQUE, 0, ex::SqlDuplicate::_ExceptionName, 0},
        {SQLITE_DONE, 0, ex::SqlNoRec::_ExceptionName, SQLITE_DONE},
        {SQLITE_BUSY, 0, ex::DbError::_ExceptionName, SQLITE_BUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sqlErr);
        SCOPED_TRACE(c.errnoValue);
        try {
            // Set right before the call, since the trace objects above allocate and could change
            // errno.
            errno = c.errnoValue;
            ex::throwDbError(c.sqlErr, "%s:%d(%u) failed to run[%s]", "unit.cpp", 7, 42u, "x.db");
        } catch (const ex::Exception& e) {
            EXPECT_EQ(e.getExceptionName(), c.className);
            EXPECT_EQ(e.getErrorCode(), c.errorCode);
            const std::string what = e.what();
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test. The caller's format is expanded first and the SQLite text follows in the
            // brackets.
            EXPECT_EQ(what.rfind("unit.cpp:7(42) failed to run[x.db], sqlErr=[", 0), 0u) << what;
            EXPECT_EQ(what.back(), ']') << what;
        }
    }
}

TEST(ThrowDbErrorTest, MessageEndsWithSqliteText)
{
    struct Case {
        int sqlErr;
        const char* text;
    };
    // The whole message is compared here, so the text from SQLite must be the last thing before
    // the closing bracket.
    for (const Case& c :
         {Case{SQLITE_BUSY, "database is locked"}, Case{SQLITE_CANTOPEN, "unable to open database file"},
          Case{SQLITE_DONE, "no more rows available"}}) {
        try {
            ex::throwDbError(c.sqlErr, "%s:%d(%u) step", "f.cpp", 1, 2u);
        } catch (const ex::Exception& e) {
            EXPECT_EQ(std::string(e.what()), std::string("f.cpp:1(2) step, sqlErr=[") + c.text + "]");
        }
    }
}

TEST_F(ScopedDbTest, OpenFailures)
{
    EXPECT_THROW(ScopedDb("", kCreateFlags), ex::InvalidArgument);
    try {
        // Without SQLITE_OPEN_CREATE a missing file is an error, and ENOENT behind SQLITE_CANTOPEN
        // turns it into FileNotExist.
        ScopedDb db(_dir / "missing.db", SQLITE_OPEN_READONLY);
        FAIL() << "opened a missing file without the create flag";
    } catch (const ex::FileNotExist& e) {
        EXPECT_EQ(e.getErrorCode(), SQLITE_CANTOPEN);
        EXPECT_TRUE(contains(e.what(), "failed to open[" + (_dir / "missing.db") + "], sqlErr=[")) << e.what();
    }
}

TEST_F(ScopedDbTest, CannotOpenWithoutPermission)
{
    {
        // Created and closed in a block of its own, so the file already exists and the later
        // failure can come only from permissions.
        ScopedDb db(dbPath(), kCreateFlags);
        exec(db, "CREATE TABLE t(a);");
    }
    // Mode 0700 denies other users the search right on the directory, so they cannot reach the
    // file whatever its own mode is.
    ASSERT_EQ(::chmod(_dir.path().c_str(), 0700), 0);
    // Root passes the permission checks, so the open has to run as another user for the mode to
    // matter.
    palisor::testing::runAsUnprivileged([&] {
        try {
            ScopedDb db(dbPath(), SQLITE_OPEN_READWRITE);
            ADD_FAILURE() << "an unprivileged user opened a private database";
        } catch (const ex::NoPerm& e) {
            EXPECT_EQ(e.getErrorCode(), SQLITE_CANTOPEN);
        }
    });
}

TEST_F(ScopedDbTest, BindAndReadColumnsKeepTheirTypes)
{
    ScopedDb db(dbPath(), kCreateFlags);
    EXPECT_EQ(db.getPath(), orvik::Path(dbPath()));
    EXPECT_EQ(db.getOpenFlag(), kCreateFlags);
    // The columns have no declared type, so SQLite applies no conversion and keeps each value in
    // the storage class it was bound with.
    exec(db, "CREATE TABLE t(u8, i, i64, big, txt, nul);");
    {
        ScopedStmt insert = db.prepare("INSERT INTO t VALUES(?, ?, ?, ?, ?, ?);");
        insert.bindUInt8(1, 255);
        insert.bindInt(2, -7);
        // 2^40 does not fit in 32 bits, so a narrowing on the way in or out would show.
        insert.bindInt64(3, int64_t{1} << 40);
        insert.bindUInt64(4, UINT64_MAX);
        // The explicit length keeps the zero byte; built from the bare literal, the string would
        // end after "a".
        const std::string withNul("a\0b", 3);
        insert.bindText(5, withNul);
        insert.bindNULL(6);
        ASSERT_EQ(insert.step(), SQLITE_DONE);
        EXPECT_EQ(db.changes(), 1);
        EXPECT_EQ(db.getLastInsertRowid(), 1u);

        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        ASSERT_EQ(insert.reset(), SQLITE_OK);
        insert.bindText(5, "");
        ASSERT_EQ(insert.step(), SQLITE_DONE);
        EXPECT_EQ(db.getLastInsertRowid(), 2u);
    }

    // Parameters are numbered from 1 but columns from 0, so the value bound at 5 is read back at
    // 4.
    ScopedStmt select = db.prepare("SELECT u8, i, i64, big, txt, nul FROM t ORDER BY rowid;");
    ASSERT_EQ(select.step(), SQLITE_ROW);
    EXPECT_EQ(select.getInt(0), 255);
    EXPECT_EQ(select.getInt(1), -7);
    EXPECT_EQ(select.getInt64(2), int64_t{1} << 40);
    EXPECT_EQ(select.getInt64(3), -1) << "2^64 - 1 is stored as the signed -1";
    EXPECT_EQ(select.getUInt64(3), UINT64_MAX);
    EXPECT_EQ(select.getText(4), std::string("a\0b", 3));
    EXPECT_TRUE(select.isNULL(5));
    EXPECT_FALSE(select.isNULL(4));
    ASSERT_EQ(select.step(), SQLITE_ROW);
    // Empty text reads back as text; a NULL in this column would raise a type mismatch instead.
    EXPECT_EQ(select.getText(4), "");
    EXPECT_EQ(select.step(), SQLITE_DONE);
    EXPECT_STREQ(select.c_str(), "SELECT u8, i, i64, big, txt, nul FROM t ORDER BY rowid;");
}

TEST_F(ScopedDbTest, TypeMismatchAndBadStatementsThrow)
{
    ScopedDb db(dbPath(), kCreateFlags);
    // One row with a NULL, an integer and a text, so each getter below can be aimed at a column of
    // the wrong type.
    ScopedStmt select = db.prepare("SELECT NULL, 1, 'x';");
    ASSERT_EQ(select.step(), SQLITE_ROW);
    struct Case {
        std::function<void()> read;
        std::string expected;
    };
    // The lambdas share the one statement, which is not stepped again, so they all read the same
    // current row. The first entry checks the full text with SQL and path, the others only the
    // column index.
    const Case cases[] = {
        {[&] { select.getInt(0); }, "Column type mismatch[0][SELECT NULL, 1, 'x';][" + dbPath() + "]"},
        {[&] { select.getInt64(2); }, "Column type mismatch[2]["},
        {[&] { select.getUInt64(0); }, "Column type mismatch[0]["},
        {[&] { select.getText(1); }, "Column type mismatch[1]["},
    };
    for (const Case& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << "no mismatch for " << c.expected;
        } catch (const ex::Exception& e) {
            // Comparing the name pins the base class itself; a catch alone would also accept any
            // derived class.
            EXPECT_EQ(e.getExceptionName(), ex::Exception::_ExceptionName);
            EXPECT_TRUE(contains(e.what(), c.expected)) << e.what();
        }
    }

    try {
        db.prepare("SELEKT 1;");
        FAIL() << "a syntax error prepared";
    } catch (const ex::DbError& e) {
        EXPECT_EQ(e.getErrorCode(), SQLITE_ERROR);
        EXPECT_TRUE(contains(e.what(), "failed to prepare[SELEKT 1;][" + dbPath() + "], sqlErr=[")) << e.what();
    }
    ScopedStmt oneParam = db.prepare("SELECT ?;");
    try {
        // The statement has a single parameter, so index 2 is out of range and SQLite answers
        // SQLITE_RANGE.
        oneParam.bindInt(2, 1);
        FAIL() << "bound a parameter that does not exist";
    } catch (const ex::DbError& e) {
        EXPECT_EQ(e.getErrorCode(), SQLITE_RANGE);
        EXPECT_TRUE(contains(e.what(), "failed to bind int[SELECT ?;][")) << e.what();
    }
}

TEST_F(ScopedDbTest, ConstraintViolationIsADuplicate)
{
    ScopedDb db(dbPath(), kCreateFlags);
    exec(db, "CREATE TABLE t(k TEXT PRIMARY KEY);");
    exec(db, "INSERT INTO t VALUES('a');");
    ::testing::internal::CaptureStderr();
    {
        // The inner block matters: the log line is written when the statement is finalized, which
        // must happen before the captured stderr is read. Finalizing reports the failure of the
        // last step again, hence the 19, the value of SQLITE_CONSTRAINT.
        ScopedStmt duplicate = db.prepare("INSERT INTO t VALUES('a');");
        // step returns the constraint code instead of throwing, so a caller that wants an
        // exception passes the code to throwDbError.
        const int rc = duplicate.step();
        ASSERT_EQ(rc, SQLITE_CONSTRAINT);
        EXPECT_THROW(ex::throwDbError(rc, "%s", "insert"), ex::SqlDuplicate);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "sql[INSERT INTO t VALUES('a');] failed. finalize rc[19].")) << log;
    EXPECT_EQ(countRows(db, "t"), 1);
}

TEST_F(ScopedDbTest, TransactionRollsBackUnlessCommitted)
{
    ScopedDb db(dbPath(), kCreateFlags);
    exec(db, "CREATE TABLE t(a);");

    ::testing::internal::CaptureStderr();
    {
        // Never committed, so the end of the block rolls back the insert and logs a warning. The
        // count of 0 below proves the rollback.
        auto tx = db.begin(TransactionMode::Immediate);
        exec(db, "INSERT INTO t VALUES(1);");
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "[WARNIN][scoped_database.cpp:")) << log;
    EXPECT_TRUE(
        contains(log, "transaction not committed[" + dbPath() + "] or having uncaught exceptions. Try to rollback"))
        << log;
    EXPECT_EQ(countRows(db, "t"), 0);

    // Each pass commits one row, so the table goes from 0 to 3. The second commit on the same
    // object must throw, and the next begin works only if the first one really ended the
    // transaction.
    for (TransactionMode mode : {TransactionMode::Deferred, TransactionMode::Immediate, TransactionMode::Exclusive}) {
        auto tx = db.begin(mode);
        exec(db, "INSERT INTO t VALUES(2);");
        EXPECT_EQ(tx.commit(), 0);
        try {
            tx.commit();
            ADD_FAILURE() << "committed twice";
        } catch (const ex::Exception& e) {
            EXPECT_TRUE(contains(e.what(), "db[" + dbPath() + "] already committed. check the flow")) << e.what();
        }
    }
    EXPECT_EQ(countRows(db, "t"), 3);

    // An exception leaving the scope after the commit does not undo the commit.
    ::testing::internal::CaptureStderr();
    try {
        auto tx = db.begin(TransactionMode::Deferred);
        exec(db, "INSERT INTO t VALUES(3);");
        tx.commit();
        // Thrown while tx is still alive, so its destructor runs during unwinding. It tries a
        // rollback although the commit is done; SQLite has no open transaction to undo, so the
        // attempt is logged as failed and the row stays, making 3 + 1 = 4.
        throw std::runtime_error("later failure");
    } catch (const std::runtime_error&) {
    }
    const std::string unwindLog = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(unwindLog, "failed to rollback transaction[" + dbPath() + "]")) << unwindLog;
    EXPECT_EQ(countRows(db, "t"), 4);
}

TEST_F(ScopedDbTest, BusyTimeOutBetweenConnections)
{
    ScopedDb writer(dbPath(), kCreateFlags);
    exec(writer, "CREATE TABLE t(a);");
    // The last argument is how long, in milliseconds, the connection keeps retrying a locked
    // database. This one gives up after about 50, while the next has 10000 and can outlast the
    // writer.
    ScopedDb impatient(dbPath(), SQLITE_OPEN_READWRITE, 50);
    ScopedDb patient(dbPath(), SQLITE_OPEN_READWRITE, 10000);

    // Held by pointer so that the task below can commit and destroy the transaction before this
    // function ends.
    auto held = std::make_unique<orvik::ScopedTransaction>(writer, TransactionMode::Exclusive);
    const auto start = std::chrono::steady_clock::now();
    try {
        // The lock is taken in begin itself, so the busy error comes from here and not from a
        // later statement.
        impatient.begin(TransactionMode::Immediate);
        FAIL() << "took a write lock that another connection holds";
    } catch (const ex::DbError& e) {
        EXPECT_EQ(e.getErrorCode(), SQLITE_BUSY);
        EXPECT_TRUE(contains(e.what(), "failed to exec[" + dbPath() + "], sqlErr=[database is locked]")) << e.what();
    }
    // The bound is a little under the 50 ms timeout to allow for timer rounding. An immediate
    // failure would mean the timeout was not applied.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));

    // The patient connection waits until the writer commits.
    auto release = std::async(std::launch::async, [&] {
        // Gives the main thread time to reach its begin and start waiting; 100 ms is far inside
        // its 10 second limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        exec(writer, "INSERT INTO t VALUES(1);");
        held->commit();
        held.reset();
    });
    {
        auto tx = patient.begin(TransactionMode::Immediate);
        exec(patient, "INSERT INTO t VALUES(2);");
        tx.commit();
    }
    // Joins the task and rethrows anything it threw. Each connection inserted one row, so the
    // count is 2.
    release.get();
    EXPECT_EQ(countRows(patient, "t"), 2);
}

TEST_F(ScopedDbTest, ColumnListOfATable)
{
    ScopedDb db(dbPath(), kCreateFlags);
    exec(db, "CREATE TABLE t(b, a);");
    // A doubled quote inside a quoted identifier stands for one quote, so this table is named
    // we"ird.
    exec(db, "CREATE TABLE \"we\"\"ird\"(x);");
    // The result is a sorted set, so the declared order b, a is lost.
    EXPECT_EQ(db.getColumn("t"), (std::set<std::string>{"a", "b"}));
    // An unknown table gives an empty set and no exception, so callers cannot tell it from a table
    // they misspelled.
    EXPECT_EQ(db.getColumn("missing"), std::set<std::string>{});
    EXPECT_EQ(db.getColumn("we\"ird"), std::set<std::string>{"x"});
    // The name stays a name: it cannot end the pragma and run more SQL.
    EXPECT_EQ(db.getColumn("t); DROP TABLE t; --"), std::set<std::string>{});
    // The table must still be there after the hostile-looking name above.
    EXPECT_EQ(db.getColumn("t"), (std::set<std::string>{"a", "b"}));
}

TEST_F(ScopedDbTest, ColumnListFailsWhileTheDatabaseIsLocked)
{
    ScopedDb writer(dbPath(), kCreateFlags);
    exec(writer, "CREATE TABLE t(a);");
    ScopedDb reader(dbPath(), SQLITE_OPEN_READWRITE, 10);
    // The same call succeeds before the lock is taken, so the later failure is down to the lock
    // alone.
    ASSERT_EQ(reader.getColumn("t"), std::set<std::string>{"a"});

    // Exclusive mode keeps other connections from reading in SQLite's default journal mode, so
    // even a schema query gets SQLITE_BUSY once the 10 ms wait is over.
    auto tx = writer.begin(TransactionMode::Exclusive);
    exec(writer, "INSERT INTO t VALUES(1);");
    try {
        reader.getColumn("t");
        FAIL() << "a locked database gave a column list";
    } catch (const ex::DbError& e) {
        EXPECT_EQ(e.getErrorCode(), SQLITE_BUSY) << e.what();
    }
}

TEST_F(ScopedDbTest, IntegrityCheck)
{
    {
        ScopedDb db(dbPath(), kCreateFlags);
        exec(db, "CREATE TABLE t(a);");
        exec(db, "CREATE INDEX ia ON t(a);");
        exec(db, "INSERT INTO t VALUES(3), (1), (2);");
        EXPECT_TRUE(db.integrityCheck());
        // Describe the index differently from how its entries are stored.
        exec(db, "PRAGMA writable_schema=ON;");
        // Only the stored definition changes to descending; the index entries stay in ascending
        // order. With the values 3, 1 and 2 the two orders differ, so lookups by the new
        // definition miss entries.
        exec(db, "UPDATE sqlite_master SET sql='CREATE INDEX ia ON t(a DESC)' WHERE name='ia';");
    }
    // A new connection parses the schema afresh and so picks up the altered index definition.
    ScopedDb damaged(dbPath(), SQLITE_OPEN_READWRITE);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(damaged.integrityCheck());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "integrity_check Error: column[integrity_check], err:[row 1 missing from index ia]"))
        << log;

    const std::string garbage = _dir / "garbage.db";
    // SQLite reads the header only on first use, so opening this file succeeds and the trouble
    // appears in integrityCheck, which logs it and returns false instead of throwing.
    std::ofstream(garbage) << std::string(4096, 'x');
    ScopedDb notADb(garbage, SQLITE_OPEN_READWRITE);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(notADb.integrityCheck());
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "failed to integrity_check[" + garbage + "], err:[file is not a database]")) << log;
}

} // namespace
