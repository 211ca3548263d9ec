/*
 * Wraps a SQLite connection, its prepared statements and its transactions in objects that release
 * them at the end of their scope. Statements and transactions work through the ScopedDb they are
 * given, so they should end before it does. Failures to open, prepare, bind or commit are thrown
 * as database errors, while step and reset hand back SQLite's raw code for the caller to compare.
 * A transaction that is not committed is rolled back when it is destroyed.
 */
#include "orvik/scoped_resource/scoped_database.h"

#include <sqlite3.h>
#include <unistd.h>

#include <exception>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"

// Database errors follow the errno-style head: "file:line(pid) text".
#define ORVIK_THROW_DB_ERROR(sqlErr, format, ...)                                                                      \
    (ORVIK_CHECK_FORMAT(format __VA_OPT__(, ) __VA_ARGS__),                                                            \
     ::orvik::exception::throwDbError((sqlErr), "%s:%d(%u) " format, __FILE__, __LINE__,                               \
                                      static_cast<unsigned>(::getpid()) __VA_OPT__(, ) __VA_ARGS__))

namespace orvik {

namespace exception::detail {

namespace {

// The text passes through "%s" because a path or SQL inside it may hold percent signs that must
// not be read as a format.
template <typename Error> [[noreturn]] void throwWithCode(int sqlErr, const std::string& text)
{
    throw Error(sqlErr, "%s", text.c_str());
}

} // namespace

// Picks the exception type from the primary result code, and from errno where SQLite's code is too
// coarse. For example, 2067 (a unique constraint failure) masks to 19, SQLITE_CONSTRAINT, and
// becomes SqlDuplicate. Each case ends in a throw, so none falls through to the next; a new case
// must do the same.
void throwDbErrorMessage(int sqlErr, int errnoValue, const std::string& errMsg)
{
    const std::string text = orvik::util::sprintf("%s, sqlErr=[%s]", errMsg.c_str(), sqlite3_errstr(sqlErr));
    // Extended result codes, when a caller enabled them, keep their primary code in the low byte.
    switch (sqlErr & 0xff) {
    case SQLITE_PERM:
        throwWithCode<NoPerm>(sqlErr, text);
    case SQLITE_READONLY:
        throwWithCode<FsReadonly>(sqlErr, text);
    case SQLITE_IOERR:
        // SQLite reports a failed write as a plain I/O error; errno tells a used-up quota or a
        // full disk from a real device failure.
        if (errnoValue == EDQUOT) {
            throwWithCode<NoQuota>(sqlErr, text);
        }
        if (errnoValue == ENOSPC) {
            throwWithCode<NoSpace>(sqlErr, text);
        }
        throwWithCode<IOError>(sqlErr, text);
    case SQLITE_CORRUPT:
        throwWithCode<DataCorrupt>(sqlErr, text);
    case SQLITE_FULL:
        if (errnoValue == EDQUOT) {
            throwWithCode<NoQuota>(sqlErr, text);
        }
        throwWithCode<NoSpace>(sqlErr, text);
    case SQLITE_CANTOPEN:
        // SQLITE_CANTOPEN carries no cause, so errno separates a refused access from a missing
        // file; other values stay a general DbError.
        if (errnoValue == EPERM || errnoValue == EACCES) {
            throwWithCode<NoPerm>(sqlErr, text);
        }
        if (errnoValue == ENOENT) {
            throwWithCode<FileNotExist>(sqlErr, text);
        }
        throwWithCode<DbError>(sqlErr, text);
    case SQLITE_CONSTRAINT:
        throw SqlDuplicate("%s", text.c_str());
    // Not a failure to SQLite: the statement ran out of rows. A caller that needed a row passes
    // this code to get SqlNoRec.
    case SQLITE_DONE:
        throwWithCode<SqlNoRec>(sqlErr, text);
    default:
        throwWithCode<DbError>(sqlErr, text);
    }
}

} // namespace exception::detail

namespace {

const char* textOrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

// A name as an SQL identifier: in double quotes, inner double quotes doubled.
std::string quoteIdentifier(const std::string& name)
{
    // For example, a"b becomes "a""b". Without the doubling, the inner quote would end the
    // identifier early.
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    quoted += '"';
    return quoted;
}

const char* beginStatement(TransactionMode mode)
{
    // Immediate takes the write lock at BEGIN, so contention shows up there and not at a later
    // write. Deferred leaves the switch and shares the final return, which keeps a result for
    // values outside the enum.
    switch (mode) {
    case TransactionMode::Immediate:
        return "BEGIN IMMEDIATE TRANSACTION;";
    case TransactionMode::Exclusive:
        return "BEGIN EXCLUSIVE TRANSACTION;";
    case TransactionMode::Deferred:
        break;
    }
    return "BEGIN DEFERRED TRANSACTION;";
}

struct IntegrityCheckState {
    bool problemFound = false;
};

// Called once per result row. A healthy database yields the single row "ok"; other rows each
// describe a problem. It returns 0 even then, because a nonzero result would make sqlite3_exec
// abort before the remaining problems are logged.
int logIntegrityProblem(void* context, int columnCount, char** values, char** columnNames)
{
    if (columnCount < 1) {
        return 0;
    }
    const char* value = textOrEmpty(values[0]);
    if (std::string(value) != "ok") {
        static_cast<IntegrityCheckState*>(context)->problemFound = true;
        ORVIK_LOG_ERROR("integrity_check Error: column[%s], err:[%s]", textOrEmpty(columnNames[0]), value);
    }
    return 0;
}

} // namespace

ScopedDb::ScopedDb(const orvik::Path& path, int openFlag, int timeoutMillisec, const char* vfs)
    : _path(path), _openFlag(openFlag)
{
    if (_path.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: empty db path");
    }
    const int rc = sqlite3_open_v2(_path.c_str(), &_pDb, _openFlag, vfs);
    if (rc != SQLITE_OK) {
        // A failed open still hands out a handle that has to be released; keep the open's errno.
        const int openErrno = errno;
        // The destructor does not run when a constructor throws, so the handle has to be closed
        // here.
        sqlite3_close(_pDb);
        _pDb = nullptr;
        errno = openErrno;
        ORVIK_THROW_DB_ERROR(rc, "failed to open[%s]", _path.c_str());
    }
    // A call that meets a lock held elsewhere waits up to this long before it returns SQLITE_BUSY;
    // zero or less means no waiting.
    sqlite3_busy_timeout(_pDb, timeoutMillisec);
}

std::unique_ptr<ScopedDb> openDurableDb(const orvik::Path& path, Durability durability, int timeoutMillisec,
                                        int extraOpenFlags)
{
    const char* vfs = durableVfs();
    if (vfs == nullptr) {
        ORVIK_THROW_DB_ERROR(SQLITE_ERROR, "no durable file layer for[%s]", path.c_str());
    }
    auto db = std::make_unique<ScopedDb>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | extraOpenFlags,
                                         timeoutMillisec, vfs);
    // synchronous belongs to the connection and is not stored in the file, so it is set on each
    // open. EXTRA also syncs the directory after the journal is deleted; without that, a power
    // loss can bring the journal back and undo a committed transaction.
    const char* pragmas = durability == Durability::Extra
                              ? "PRAGMA journal_mode = DELETE; PRAGMA synchronous = EXTRA;"
                              : "PRAGMA journal_mode = DELETE; PRAGMA synchronous = NORMAL;";
    const int rc = sqlite3_exec(db->get(), pragmas, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        ORVIK_THROW_DB_ERROR(rc, "failed to set durability[%s][%s]", path.c_str(), db->errmsg());
    }
    return db;
}

ScopedDb::~ScopedDb()
{
    // sqlite3_close refuses while a statement is still alive and leaves the connection open, so
    // its message can still be read below.
    if (sqlite3_close(_pDb) != SQLITE_OK) {
        ORVIK_LOG_ERROR("failed to close DB[%s][%s]", _path.c_str(), sqlite3_errmsg(_pDb));
        // Let SQLite release the connection once its last statement is finalized.
        sqlite3_close_v2(_pDb);
    }
}

ScopedStmt ScopedDb::prepare(const std::string& strStmt) const
{
    return ScopedStmt(*this, strStmt);
}

ScopedTransaction ScopedDb::begin(TransactionMode mode) const
{
    return ScopedTransaction(*this, mode);
}

std::set<std::string> ScopedDb::getColumn(const std::string& table) const
{
    std::set<std::string> columns;
    ScopedStmt stmt = prepare("PRAGMA table_info(" + quoteIdentifier(table) + ");");
    int rc = SQLITE_ROW;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        // Column 1 of table_info is the column's name; column 0 is its index.
        columns.insert(stmt.getText(1));
    }
    if (rc != SQLITE_DONE) {
        ORVIK_THROW_DB_ERROR(rc, "failed to get columns[%s][%s]", table.c_str(), _path.c_str());
    }
    return columns;
}

// False means either that a problem was reported or that the check itself could not run; the log
// tells which.
bool ScopedDb::integrityCheck() const
{
    IntegrityCheckState state;
    char* errMsg = nullptr;
    if (sqlite3_exec(_pDb, "PRAGMA integrity_check;", logIntegrityProblem, &state, &errMsg) != SQLITE_OK) {
        ORVIK_LOG_ERROR("failed to integrity_check[%s], err:[%s]", _path.c_str(),
                        errMsg != nullptr ? errMsg : "unknown error");
        sqlite3_free(errMsg);
        return false;
    }
    return !state.problemFound;
}

const char* ScopedDb::errmsg() const
{
    return sqlite3_errmsg(_pDb);
}

int ScopedDb::errcode() const
{
    return sqlite3_errcode(_pDb);
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE on this connection; other
// statements leave the number as it was.
int ScopedDb::changes() const
{
    return sqlite3_changes(_pDb);
}

uint64_t ScopedDb::getLastInsertRowid() const
{
    return static_cast<uint64_t>(sqlite3_last_insert_rowid(_pDb));
}

ScopedStmt::ScopedStmt(const ScopedDb& db, const std::string& strStmt) : _db(db)
{
    // Only the first statement of the text is compiled, since no tail pointer is asked for. On
    // failure SQLite leaves the statement null, so there is nothing to finalize before throwing.
    if (sqlite3_prepare_v2(_db.get(), strStmt.c_str(), static_cast<int>(strStmt.size()), &_pStmt, nullptr) !=
        SQLITE_OK) {
        ORVIK_THROW_DB_ERROR(_db.errcode(), "failed to prepare[%s][%s]", strStmt.c_str(), _db.getPath().c_str());
    }
}

ScopedStmt::~ScopedStmt()
{
    // Copied first, because finalizing frees the SQL text that the log line needs.
    const std::string sql = c_str();
    const int rc = sqlite3_finalize(_pStmt);
    // Finalize repeats the error of the last failed step. It stays quiet during unwinding, when an
    // exception is already on its way.
    if (rc != SQLITE_OK && std::uncaught_exceptions() == 0) {
        ORVIK_LOG_ERROR("sql[%s] failed. finalize rc[%d]. [%s][%s]", sql.c_str(), rc, _db.errmsg(),
                        _db.getPath().c_str());
    }
}

void ScopedStmt::bindUInt8(int pos, uint8_t i)
{
    bindInt(pos, i);
}

// Bind positions start at 1, while the getters count columns from 0. A statement that has been
// stepped must be reset before it is bound again.
void ScopedStmt::bindInt(int pos, int i)
{
    if (sqlite3_bind_int(_pStmt, pos, i) != SQLITE_OK) {
        ORVIK_THROW_DB_ERROR(_db.errcode(), "failed to bind int[%s][%s]", c_str(), _db.getPath().c_str());
    }
}

void ScopedStmt::bindInt64(int pos, int64_t i)
{
    if (sqlite3_bind_int64(_pStmt, pos, i) != SQLITE_OK) {
        ORVIK_THROW_DB_ERROR(_db.errcode(), "failed to bind int64[%s][%s]", c_str(), _db.getPath().c_str());
    }
}

void ScopedStmt::bindUInt64(int pos, uint64_t i)
{
    // Values above INT64_MAX are stored as negative numbers: 18446744073709551615 becomes -1.
    // getUInt64 turns them back, but SQL comparisons and ORDER BY see the negative value.
    bindInt64(pos, static_cast<int64_t>(i));
}

void ScopedStmt::bindText(int pos, const std::string& text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may go
    // away before the step.
    if (sqlite3_bind_text(_pStmt, pos, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        ORVIK_THROW_DB_ERROR(_db.errcode(), "failed to bind text[%s][%s]", c_str(), _db.getPath().c_str());
    }
}

void ScopedStmt::bindNULL(int pos)
{
    if (sqlite3_bind_null(_pStmt, pos) != SQLITE_OK) {
        ORVIK_THROW_DB_ERROR(_db.errcode(), "failed to bind NULL[%s][%s]", c_str(), _db.getPath().c_str());
    }
}

int ScopedStmt::step()
{
    return sqlite3_step(_pStmt);
}

// The code returned is that of the preceding step, not of the reset itself. Bound values survive
// and need binding again only where they change.
int ScopedStmt::reset()
{
    return sqlite3_reset(_pStmt);
}

std::string ScopedStmt::getText(int col) const
{
    // The type is checked before reading, because SQLite would otherwise convert silently. NULL is
    // a mismatch too, so nullable columns need isNULL first.
    if (sqlite3_column_type(_pStmt, col) != SQLITE_TEXT) {
        _throwTypeMismatch(col);
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(_pStmt, col));
    // Asked for after the text, so that it counts the bytes of the UTF-8 form; the explicit length
    // also keeps embedded zero bytes.
    const int bytes = sqlite3_column_bytes(_pStmt, col);
    return bytes > 0 ? std::string(text, static_cast<size_t>(bytes)) : std::string();
}

int ScopedStmt::getInt(int col) const
{
    if (sqlite3_column_type(_pStmt, col) != SQLITE_INTEGER) {
        _throwTypeMismatch(col);
    }
    // Gives the low 32 bits of the stored integer: 4294967297 would read as 1. Columns that can
    // exceed an int need getInt64.
    return sqlite3_column_int(_pStmt, col);
}

int64_t ScopedStmt::getInt64(int col) const
{
    if (sqlite3_column_type(_pStmt, col) != SQLITE_INTEGER) {
        _throwTypeMismatch(col);
    }
    return sqlite3_column_int64(_pStmt, col);
}

uint64_t ScopedStmt::getUInt64(int col) const
{
    return static_cast<uint64_t>(getInt64(col));
}

bool ScopedStmt::isNULL(int col) const
{
    return sqlite3_column_type(_pStmt, col) == SQLITE_NULL;
}

const char* ScopedStmt::c_str() const
{
    // A text of only blanks or comments prepares to no statement at all.
    return textOrEmpty(sqlite3_sql(_pStmt));
}

void ScopedStmt::_throwTypeMismatch(int col) const
{
    ORVIK_THROW(orvik::exception::Exception, "Column type mismatch[%d][%s][%s]", col, c_str(), _db.getPath().c_str());
}

ScopedTransaction::ScopedTransaction(const ScopedDb& db, TransactionMode mode) : _db(db)
{
    // SQLite does not nest BEGIN, so a second transaction on the same connection fails here. The
    // destructor then does not run, and the outer transaction is not rolled back by it.
    const int rc = sqlite3_exec(_db.get(), beginStatement(mode), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        ORVIK_THROW_DB_ERROR(rc, "failed to exec[%s]", _db.getPath().c_str());
    }
}

ScopedTransaction::~ScopedTransaction()
{
    if (_committed && std::uncaught_exceptions() == 0) {
        return;
    }
    ORVIK_LOG_WARNING("transaction not committed[%s] or having uncaught exceptions. Try to rollback",
                      _db.getPath().c_str());
    if (sqlite3_exec(_db.get(), "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        ORVIK_LOG_ERROR("failed to rollback transaction[%s][%s]", _db.getPath().c_str(), _db.errmsg());
    }
}

int ScopedTransaction::commit()
{
    if (_committed) {
        ORVIK_THROW(orvik::exception::Exception, "db[%s] already committed. check the flow", _db.getPath().c_str());
    }
    if (sqlite3_exec(_db.get(), "END TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string err = _db.errmsg();
        ORVIK_THROW_DB_ERROR(_db.errcode(), "failed to end transaction[%s][%s]", _db.getPath().c_str(), err.c_str());
    }
    // Set only after END succeeds. When it fails, for instance with SQLITE_BUSY, the caller may
    // call commit again or let the destructor roll back.
    _committed = true;
    return 0;
}

} // namespace orvik
