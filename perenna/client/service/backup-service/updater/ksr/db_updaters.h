// The appliance chain: system database 1 to 5, log database kept at 1. Added to a chain in this order.
#pragma once

#include <json/value.h>

#include <string>

#include "updater/db_updater_base.h"

namespace KSR {

// `snapshot_table` gains `mssql_info` and `oracle_info`.
class DBUpdaterV1 : public DBUpdaterBase {
public:
    using DBUpdaterBase::DBUpdaterBase;
    int update(const std::string& schema) override;
    int expectedSystemVersion() const override { return 1; }
    int expectedLogVersion() const override { return 1; }
    int targetSystemVersion() const override { return 2; }
    int targetLogVersion() const override { return 1; }

private:
    int updateSystemSchema();
};

// Only the version moves.
class DBUpdaterV2 : public DBUpdaterBase {
public:
    using DBUpdaterBase::DBUpdaterBase;
    int update(const std::string& schema) override;
    int expectedSystemVersion() const override { return 2; }
    int expectedLogVersion() const override { return 1; }
    int targetSystemVersion() const override { return 3; }
    int targetLogVersion() const override { return 1; }
};

// The proxy password moves from the legacy cipher to AES-GCM under the machine id.
class DBUpdaterV3 : public DBUpdaterBase {
public:
    using DBUpdaterBase::DBUpdaterBase;
    int update(const std::string& schema) override;
    int expectedSystemVersion() const override { return 3; }
    int expectedLogVersion() const override { return 1; }
    int targetSystemVersion() const override { return 4; }
    int targetLogVersion() const override { return 1; }

private:
    int encryptProxyPassword();
    bool loadProxyInfo(Json::Value& proxy);
    bool readProxyInfo(std::string& text);
};

// The token under "id" is encrypted as the credential store stores it.
class DBUpdaterV4 : public DBUpdaterBase {
public:
    using DBUpdaterBase::DBUpdaterBase;
    int update(const std::string& schema) override;
    int expectedSystemVersion() const override { return 4; }
    int expectedLogVersion() const override { return 1; }
    int targetSystemVersion() const override { return 5; }
    int targetLogVersion() const override { return 1; }

private:
    int encryptToken();
    bool readToken(std::string& token);
    bool writeToken(const std::string& token);
};

// One value of `system_db.system_table` (the empty text for no row or NULL); false after a logged failure.
bool readSystemValue(sqlite3* db, const char* sql, std::string& value);

} // namespace KSR
