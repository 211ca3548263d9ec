/*
 * Pins down the contents of the error and event tables and of the key lists in the service
 * constants. The first test checks sizes and the fields that entries share, the second looks up
 * single entries and gaps, and the third compares whole key lists, so a changed entry or a new one
 * has to be matched here.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/error_event_catalogue.h"
#include "platform/service_constants.h"

namespace {

TEST(ErrorEventCatalogue, CountsAndCommonFields)
{
    EXPECT_EQ(EXCEPTION_ERROR_EVENT_MAP.size(), 12U);
    EXPECT_EQ(PROTECTION_EVENT_ID_MAP.size(), 16U);
    EXPECT_EQ(EVENT_ID_MAP.size(), 159U);
    // An entry passes only with null params and a set flag besides the shared product and
    // language.
    const auto common = [](const ErrorEventInfo& info) {
        return info.product == "Kasmere Enterprise 2.1" && info.language == "enu" && info.params.isNull() && info.flag;
    };
    for (const auto& [name, info] : EXCEPTION_ERROR_EVENT_MAP) {
        EXPECT_TRUE(common(info)) << name;
        EXPECT_EQ(info.section, "Backup");
        EXPECT_EQ(info.category, "krt_device_backup");
    }
    for (const auto& [id, entry] : PROTECTION_EVENT_ID_MAP) {
        EXPECT_TRUE(common(entry.info)) << id;
        EXPECT_EQ(entry.logType, "protection");
    }
    // Counts the entries of one section; the other 159 - 120 = 39 belong to other sections, such
    // as 7124 with "log_msg".
    size_t backup = 0;
    for (const auto& [id, entry] : EVENT_ID_MAP) {
        EXPECT_TRUE(common(entry.info)) << id;
        EXPECT_EQ(entry.logType, "");
        EXPECT_EQ(entry.info.category, "krt_device_backup");
        backup += entry.info.section == "Backup" ? 1 : 0;
    }
    EXPECT_EQ(backup, 120U);
}

TEST(ErrorEventCatalogue, ListedEntries)
{
    EXPECT_EQ(EXCEPTION_ERROR_EVENT_MAP.at("orvik::exception::QuotaExceeded").key, "backup_fatal_error_2");
    EXPECT_EQ(EXCEPTION_ERROR_EVENT_MAP.at("Vyre::Agent::HfsNotMount").key, "backup_fatal_error_13");
    // Missing names are tested with count(), since at() would throw.
    EXPECT_EQ(EXCEPTION_ERROR_EVENT_MAP.count("orvik::exception::Exception"), 0U);
    EXPECT_EQ(EXCEPTION_ERROR_EVENT_MAP.count("Agent::SnapshotFailed"), 0U);

    // Id 1108 is in both maps with a different level and key, so the result of a lookup depends on
    // the map chosen.
    const EventIdEntry& partial = PROTECTION_EVENT_ID_MAP.at(1108);
    EXPECT_EQ(partial.level, EVENT_LEVEL_WARNING);
    EXPECT_EQ(partial.info.key, "workload_backup_finish_partial");
    EXPECT_EQ(EVENT_ID_MAP.at(1108).level, EVENT_LEVEL_INFO);
    EXPECT_EQ(EVENT_ID_MAP.at(1108).info.key, "task_partial_success");
    // Two ids share one key here, so a key does not lead back to a single id.
    EXPECT_EQ(PROTECTION_EVENT_ID_MAP.at(7016).info.key, "agent_update_error");
    EXPECT_EQ(PROTECTION_EVENT_ID_MAP.at(7148).info.key, "agent_update_error");
    EXPECT_EQ(PROTECTION_EVENT_ID_MAP.at(7149).info.key, "agent_update_error_signature_invalid");
    EXPECT_EQ(PROTECTION_EVENT_ID_MAP.at(1146).info.section, "Backup");
    EXPECT_EQ(EVENT_ID_MAP.at(7124).info.section, "log_msg");
    EXPECT_EQ(EVENT_ID_MAP.at(7139).info.key, "pc_restore_no_efi_space");
    EXPECT_EQ(EVENT_ID_MAP.at(1000).level, EVENT_LEVEL_ERROR);
    // The map is ordered by id, so its last element holds the highest one.
    EXPECT_EQ(EVENT_ID_MAP.rbegin()->first, 10001);
    for (int32_t absent : {8007, 8008, 8009, 8010, 8011, 8012, 8013, 8019, 8021, 1105, 10002}) {
        EXPECT_EQ(EVENT_ID_MAP.count(absent), 0U) << absent;
    }
}

TEST(ServiceConstants, KeyGroups)
{
    // The lists are compared element by element, so the order counts as well as the names.
    const std::vector<std::string> cleaned = {"backed_up",
                                              "native_login",
                                              "mass_deploy",
                                              "connection",
                                              "proxy_info",
                                              "server_next_backup_time",
                                              "next_backup_time_offset",
                                              "last_boot_time",
                                              "last_panic_timestamp",
                                              "last_backup_time",
                                              "last_backup_status",
                                              "abnormally_exit_times",
                                              "bandwidth",
                                              "task_next_backup_info",
                                              "device_uuid"};
    std::vector<std::string> kept = cleaned;
    // erase() needs a valid element, so "bandwidth" has to stay in the list above.
    kept.erase(std::find(kept.begin(), kept.end(), "bandwidth"));
    // The two extra keys go to the end, which gives 15 - 1 + 2 = 16 entries.
    kept.insert(kept.end(), {"dp_pub_key", "jwt_token"});
    EXPECT_EQ(KvKey::CLEANED_BY_LOCAL_CLEANUP, cleaned);
    EXPECT_EQ(KvKey::KEPT_BY_LOGOUT, kept);
    EXPECT_EQ(AgentTokenMember::OOB_INTERFACE, "eth99");
}

} // namespace
