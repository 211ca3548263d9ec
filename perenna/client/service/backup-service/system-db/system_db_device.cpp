/*
 * Keeps the client's device record in `device_table`. Adding and updating turn the device into one
 * formatted statement that `writeStatement` runs under the lock; reading takes the lock itself and
 * fills the device from the first row returned. The MAC address list travels through a single text
 * column, joined on the way in and split on the way out.
 */
#include "agent-backup-utils/utils/utils.h"
#include "system-db/stored_device_info.h"
#include "system-db/system_db.h"

namespace {

// Joins with ";" and puts no separator before the first non-empty address: {"", "a"} gives "a",
// and {"a", "", "b"} gives "a;;b".
std::string joinMacAddresses(const std::vector<std::string>& addresses)
{
    std::string joined;
    for (const auto& address : addresses) {
        if (!joined.empty()) {
            joined += ";";
        }
        joined += address;
    }
    return joined;
}

// Drops empty pieces, so "a;;b" comes back as {"a", "b"} and an empty column as an empty list.
std::vector<std::string> splitMacAddresses(const std::string& text)
{
    std::vector<std::string> addresses;
    for (auto& address : agentbackuputils::split(text, ";")) {
        if (!address.empty()) {
            addresses.push_back(std::move(address));
        }
    }
    return addresses;
}

} // namespace

int SystemDB::getDeviceInfo(StoredDeviceInfo& device)
{
    const StatementLock lock;
    if (_db == nullptr) {
        return -1;
    }
    bool found = false;
    const int result = queryRows(
        "getDeviceInfo",
        SqliteText(sqlite3_mprintf("%s", "SELECT id, mac_address, bios_uuid, disk_uuid, device_name, ip_address, "
                                         "agent_version, os_version, kernel_version, time_offset FROM device_table;")),
        [&](sqlite3_stmt* row) {
            // Indexes follow the order of the SELECT list, where 0 is the id, which is not read. A
            // column added in the middle of that list shifts every index after it.
            device.mac_addresses = splitMacAddresses(readColumnText(row, 1));
            device.bios_uuid = readColumnText(row, 2);
            device.disk_uuid = readColumnText(row, 3);
            device.device_name = readColumnText(row, 4);
            device.ip_address = readColumnText(row, 5);
            device.agent_version = readColumnText(row, 6);
            device.os_version = readColumnText(row, 7);
            device.kernel_version = readColumnText(row, 8);
            device.time_offset = sqlite3_column_int(row, 9);
            found = true;
            return false;
        });
    // Only a read that succeeded can mean "no row"; a database error keeps its own result.
    if (result == 0 && !found) {
        return -2;
    }
    return result;
}

int SystemDB::addDeviceInfo(const StoredDeviceInfo& device)
{
    const std::string macs = joinMacAddresses(device.mac_addresses);
    return writeStatement("addDeviceInfo", [&] {
        return SqliteText(sqlite3_mprintf(
            "INSERT OR REPLACE INTO device_table (mac_address, bios_uuid, disk_uuid, device_name, ip_address, "
            "agent_version, os_version, kernel_version, time_offset) VALUES ('%q', '%q', '%q', '%q', '%q', '%q', "
            "'%q', '%q', %d);",
            macs.c_str(), device.bios_uuid.c_str(), device.disk_uuid.c_str(), device.device_name.c_str(),
            device.ip_address.c_str(), device.agent_version.c_str(), device.os_version.c_str(),
            device.kernel_version.c_str(), device.time_offset));
    });
}

// There is no WHERE clause, so whatever rows the table holds are all rewritten. On an empty table
// SQLite changes nothing and reports no error; the row must come from `addDeviceInfo`.
int SystemDB::updateDeviceInfo(const StoredDeviceInfo& device)
{
    const std::string macs = joinMacAddresses(device.mac_addresses);
    return writeStatement("updateDeviceInfo", [&] {
        return SqliteText(sqlite3_mprintf(
            "UPDATE device_table SET mac_address = '%q', bios_uuid = '%q', disk_uuid = '%q', device_name = '%q', "
            "ip_address = '%q', agent_version = '%q', os_version = '%q', kernel_version = '%q', time_offset = %d;",
            macs.c_str(), device.bios_uuid.c_str(), device.disk_uuid.c_str(), device.device_name.c_str(),
            device.ip_address.c_str(), device.agent_version.c_str(), device.os_version.c_str(),
            device.kernel_version.c_str(), device.time_offset));
    });
}

int SystemDB::removeDeviceInfo()
{
    return writeStatement("removeDeviceInfo",
                          [] { return SqliteText(sqlite3_mprintf("%s", "DELETE FROM device_table;")); });
}
