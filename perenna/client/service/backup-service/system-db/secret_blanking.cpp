#include "perenna-backup-service/system-db/secret_blanking.h"

#include <sqlite3.h>

#include <json/value.h>

#include <memory>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_database.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "records/json_text.h"
#include "system-db/sqlite_handles.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr const char* kSystemTable = "system_table";
// Each stored backup event carries the dedup stream token, a stream credential; unreadable rows are blanked whole.
constexpr const char* kBlankStreamTokens =
    "UPDATE backup_restore_event_table SET context = CASE WHEN json_valid(context) "
    "THEN json_set(context, '$.dedup_stream_token', '') ELSE '' END "
    "WHERE NOT json_valid(context) OR json_type(context, '$.dedup_stream_token') IS NOT NULL;";

// The credential store's values and the key-value cache's token live in the same table as everything else.
constexpr const char* kSecretKeys[] = {CacheKey::AccessToken, CacheKey::PrivateKey, CacheKey::RecoveryPassword,
                                       CacheKey::JwtToken};

bool execute(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool setValue(sqlite3* db, const std::string& key, const std::string& value)
{
    sqlite3_stmt* raw = nullptr;
    const std::string sql = std::string("UPDATE ") + kSystemTable + " SET value = ?1 WHERE key = ?2;";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        return false;
    }
    const Statement statement(raw);
    return sqlite3_bind_text(raw, 1, value.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
           sqlite3_bind_text(raw, 2, key.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
           sqlite3_step(raw) == SQLITE_DONE;
}

// The proxy settings without their password; false when they cannot be read.
bool readProxyWithoutPassword(sqlite3* db, std::string& text)
{
    sqlite3_stmt* raw = nullptr;
    const std::string sql = std::string("SELECT value FROM ") + kSystemTable + " WHERE key = ?1;";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        return false;
    }
    const Statement statement(raw);
    if (sqlite3_bind_text(raw, 1, CacheKey::ProxyInfo, -1, SQLITE_STATIC) != SQLITE_OK) {
        return false;
    }
    const int stepped = sqlite3_step(raw);
    if (stepped == SQLITE_DONE) {
        text.clear();
        return true;
    }
    if (stepped != SQLITE_ROW) {
        return false;
    }
    Json::Value proxy = parseJsonOrNull(sqliteColumnText(raw, 0));
    // Unreadable settings are blanked whole: they may hold the password in any form.
    if (proxy.isObject()) {
        proxy["password"] = "";
        text = jsonToString(proxy);
    } else {
        text.clear();
    }
    return true;
}

// Overwrites rather than frees, so no old value stays in a free page of the copy.
bool blankSecrets(const std::string& copy)
{
    // The copy goes into the debug archive and is removed with it: NORMAL, none of its commits is a commit point.
    std::unique_ptr<orvik::ScopedDb> connection;
    try {
        connection = orvik::openDurableDb(orvik::Path(copy), orvik::Durability::Normal, 0);
    } catch (const orvik::exception::Exception&) {
        return false;
    }
    sqlite3* const db = connection->get();
    if (!execute(db, "PRAGMA secure_delete = ON;") || !execute(db, "BEGIN IMMEDIATE;")) {
        return false;
    }
    for (const char* key : kSecretKeys) {
        if (!setValue(db, key, "")) {
            return false;
        }
    }
    std::string proxy;
    if (!readProxyWithoutPassword(db, proxy) || !setValue(db, CacheKey::ProxyInfo, proxy) ||
        !execute(db, kBlankStreamTokens)) {
        return false;
    }
    return execute(db, "COMMIT;") && execute(db, "VACUUM;");
}

} // namespace

bool blankSystemDatabaseCopy(const std::string& copy)
{
    if (!blankSecrets(copy)) {
        PERENNA_LOG_ERROR(kComponent, "failed to blank the secrets of the database copy '%s'", copy.c_str());
        return false;
    }
    return true;
}
