// SQLite connections, statements and transactions that release themselves, and the one way to open a database
// whose commits must survive a crash or a power cut.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "orvik/path.h"
#include "orvik/util/sprintf.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvik {

enum class TransactionMode : uint8_t {
    Deferred = 0,
    Immediate = 1,
    Exclusive = 2,
};

class ScopedStmt;
class ScopedTransaction;

// An open SQLite connection, closed by the destructor.
class ScopedDb {
public:
    // Busy time-out in milliseconds.
    static constexpr int DB_TIME_OUT = 360000;

    // `vfs` names SQLite's file layer; null is the default one.
    ScopedDb(const orvik::Path& path, int openFlag, int timeoutMillisec = DB_TIME_OUT, const char* vfs = nullptr);
    virtual ~ScopedDb();
    ScopedDb(const ScopedDb&) = delete;
    ScopedDb& operator=(const ScopedDb&) = delete;

    ScopedStmt prepare(const std::string& strStmt) const;
    ScopedTransaction begin(TransactionMode mode) const;
    // Column names of one of the program's own tables; the name is quoted as an identifier.
    std::set<std::string> getColumn(const std::string& table) const;
    // False when the check cannot run or reports any problem (each one is logged).
    bool integrityCheck() const;

    const orvik::Path& getPath() const { return _path; }
    sqlite3* get() const { return _pDb; }
    const char* errmsg() const;
    int errcode() const;
    int changes() const;
    uint64_t getLastInsertRowid() const;
    int getOpenFlag() const { return _openFlag; }

private:
    const orvik::Path _path;
    sqlite3* _pDb = nullptr;
    const int _openFlag;
};

// How far a commit of a durable database waits for the disk.
enum class Durability : uint8_t {
    // The journal's removal, the commit point, is synced too: a commit that returned outlasts a power cut.
    Extra,
    // Synced up to the commit point only: a power cut may take back the last commits, never tear one.
    Normal,
};

// Opens (creating it when missing) a database in rollback-journal mode through the durable file layer, its
// commits synced as `durability` says; `extraOpenFlags` (SQLITE_OPEN_NOFOLLOW) join the read-write open. Throws as
// ScopedDb does.
std::unique_ptr<ScopedDb> openDurableDb(const orvik::Path& path, Durability durability,
                                        int timeoutMillisec = ScopedDb::DB_TIME_OUT, int extraOpenFlags = 0);

// The name of the durable file layer: SQLite's unix one with every write, sync and removal first passing the
// I/O fault hook of fs_util.h. `asDefault` makes it the layer of every later open of the process, also of code
// that opens SQLite by hand. Null when SQLite has no unix layer.
const char* durableVfs(bool asDefault = false);

// The binding side of a statement.
class Statement {
public:
    virtual ~Statement() = default;
    virtual void bindUInt8(int pos, uint8_t i) = 0;
    virtual void bindInt(int pos, int i) = 0;
    virtual void bindInt64(int pos, int64_t i) = 0;
    virtual void bindUInt64(int pos, uint64_t i) = 0;
    virtual void bindText(int pos, const std::string& text) = 0;
    virtual const char* c_str() const = 0;
};

// A prepared statement of a ScopedDb, which must outlive it. Parameters count from 1, result
// columns from 0.
class ScopedStmt : public Statement {
public:
    ScopedStmt(const ScopedDb& db, const std::string& strStmt);
    ~ScopedStmt() override;
    ScopedStmt(const ScopedStmt&) = delete;
    ScopedStmt& operator=(const ScopedStmt&) = delete;

    void bindUInt8(int pos, uint8_t i) override;
    void bindInt(int pos, int i) override;
    void bindInt64(int pos, int64_t i) override;
    // Stored as the same 64 bits read as signed.
    void bindUInt64(int pos, uint64_t i) override;
    void bindText(int pos, const std::string& text) override;
    void bindNULL(int pos);

    // SQLite's result code: SQLITE_ROW (100) while rows remain, SQLITE_DONE (101) at the end.
    int step();
    int reset();

    // Each requires the column's stored type; nothing is converted.
    std::string getText(int col) const;
    int getInt(int col) const;
    int64_t getInt64(int col) const;
    uint64_t getUInt64(int col) const;
    bool isNULL(int col) const;

    const char* c_str() const override;

private:
    [[noreturn]] void _throwTypeMismatch(int col) const;

    const ScopedDb& _db;
    sqlite3_stmt* _pStmt = nullptr;
};

// An open transaction, rolled back by the destructor unless committed.
class ScopedTransaction {
public:
    ScopedTransaction(const ScopedDb& db, TransactionMode mode);
    ~ScopedTransaction();
    ScopedTransaction(const ScopedTransaction&) = delete;
    ScopedTransaction& operator=(const ScopedTransaction&) = delete;

    int commit();

private:
    const ScopedDb& _db;
    bool _committed = false;
};

namespace exception {

namespace detail {

[[noreturn]] void throwDbErrorMessage(int sqlErr, int errnoValue, const std::string& errMsg);

} // namespace detail

// Throws the class the SQLite result code (and, for I/O and open failures, errno) selects, with
// the text "<formatted>, sqlErr=[<SQLite's text>]".
template <typename... Args> [[noreturn]] void throwDbError(int sqlErr, const char* fmt, Args&&... args)
{
    const int errnoValue = errno;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const std::string errMsg = orvik::util::sprintf(fmt, std::forward<Args>(args)...);
#pragma GCC diagnostic pop
    detail::throwDbErrorMessage(sqlErr, errnoValue, errMsg);
}

} // namespace exception

} // namespace orvik
