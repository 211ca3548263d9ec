// What a backup job asks of the database server of one kind. Every operation answers one JSON document with
// "errors" (when a step failed), "data" and "schema_version".
#pragma once

#include <json/value.h>

#include <string>

namespace ZELMKSTB {

class Database {
public:
    explicit Database(std::string name) : m_name(std::move(name)) {}
    virtual ~Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // What is installed and what can be protected; with "meta".
    virtual Json::Value getDBInfo() = 0;
    virtual Json::Value beginBackup(Json::Value& in) = 0;
    virtual Json::Value endBackup(Json::Value& in) = 0;
    // With "files": the archived logs by database and instance.
    virtual Json::Value backupLog(Json::Value& in) = 0;
    // Restores and recovers one database instance from backed-up files.
    virtual Json::Value recoverDatabase(Json::Value& in) = 0;
    virtual Json::Value truncateLog(Json::Value& in) = 0;
    // Gives restored ASM disks and their groups fresh names and mounts the groups; "data" names the new groups.
    virtual Json::Value mountASM(Json::Value& in) = 0;
    // Dismounts the groups that the "data" of mountASM names.
    virtual Json::Value umountASM(Json::Value& in) = 0;
    virtual Json::Value test(Json::Value& in) = 0;

protected:
    const std::string m_name;
};

} // namespace ZELMKSTB
