#include "palisor/testing/stored_strings.h"

#include <json/reader.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace palisor::testing {

namespace {

using Database = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

Statement prepare(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error("cannot prepare '" + sql + "': " + sqlite3_errmsg(db));
    }
    return Statement(raw, &sqlite3_finalize);
}

void addStrings(const Json::Value& value, std::vector<std::string>& strings)
{
    if (value.isString()) {
        strings.push_back(value.asString());
    } else if (value.isArray() || value.isObject()) {
        for (const Json::Value& member : value) {
            addStrings(member, strings);
        }
    }
}

} // namespace

std::vector<std::string> storedStrings(const std::string& database)
{
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const Database db(raw, &sqlite3_close);
    if (opened != SQLITE_OK) {
        throw std::runtime_error("cannot open " + database);
    }
    std::vector<std::string> tables;
    const Statement listing = prepare(db.get(), "SELECT name FROM sqlite_schema WHERE type = 'table';");
    while (sqlite3_step(listing.get()) == SQLITE_ROW) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(listing.get(), 0)));
    }
    std::vector<std::string> strings;
    for (const std::string& table : tables) {
        const Statement rows = prepare(db.get(), "SELECT * FROM \"" + table + "\";");
        int stepped = SQLITE_ROW;
        while ((stepped = sqlite3_step(rows.get())) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(rows.get()); ++column) {
                if (sqlite3_column_type(rows.get(), column) != SQLITE_TEXT) {
                    continue;
                }
                const std::string text(reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), column)),
                                       static_cast<size_t>(sqlite3_column_bytes(rows.get(), column)));
                strings.push_back(text);
                Json::Value document;
                if (Json::Reader().parse(text, document, false)) {
                    addStrings(document, strings);
                }
            }
        }
        if (stepped != SQLITE_DONE) {
            throw std::runtime_error("cannot read table " + table + " of " + database);
        }
    }
    return strings;
}

} // namespace palisor::testing
