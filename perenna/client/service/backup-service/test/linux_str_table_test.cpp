#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "perenna-backup-service/platform/linux-str-table.h"

namespace {

using LinuxStrTable::StringID;

std::string format(int id)
{
    return LinuxStrTable::getFormat(static_cast<StringID>(id));
}

TEST(LinuxStrTable, HoldsEveryIdOnceAsOneLineOfPrintableAscii)
{
    const LinuxStrTable::Table& table = LinuxStrTable::getTable();
    ASSERT_EQ(table.size(), 534u);
    int expected = 0;
    for (const auto& [id, text] : table) {
        if (expected == 237) {
            ++expected;
        }
        EXPECT_EQ(id, expected++);
        EXPECT_FALSE(text.empty()) << id;
        for (const char c : text) {
            EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << id << ": " << text;
        }
    }
    EXPECT_EQ(&LinuxStrTable::getTable(), &table);
}

TEST(LinuxStrTable, OnlyTheListedGroupsShareATextAndTheSettingsAreFilledIn)
{
    const std::set<std::set<int>> groups = {
        {0, 114, 415}, {7, 171, 353, 357}, {9, 23},         {25, 510},  {34, 296},  {38, 309},  {55, 140},
        {59, 76},      {141, 247},         {142, 248, 255}, {161, 162}, {170, 454}, {230, 475}, {241, 467},
        {259, 270},    {340, 349},         {354, 495},      {360, 380}, {368, 371}, {369, 376}, {373, 378},
        {375, 382},    {381, 383},         {401, 455},      {414, 503}, {516, 517}, {526, 530}};
    std::map<std::string, std::set<int>> byText;
    for (const auto& [id, text] : LinuxStrTable::getTable()) {
        byText[text].insert(id);
    }
    std::set<std::set<int>> shared;
    for (const auto& [text, ids] : byText) {
        if (ids.size() > 1) {
            shared.insert(ids);
        }
    }
    EXPECT_EQ(shared, groups);

    const std::regex link(R"(https?://[^/'"]+/([a-z0-9_]+))");
    const std::set<std::string> articles = {"krn_agent_errorcode",
                                            "krn_agent_no_snapshot",
                                            "krn_agent_no_fda",
                                            "krn_asr_disk_error",
                                            "krn_asr_file_error",
                                            "krn_agent_no_kext",
                                            "krn_agent_no_securetoken",
                                            "krn_agent_quotasettings",
                                            "krn_security",
                                            "krn_lets_encrypt",
                                            "krn_windows_pc_spec",
                                            "krn_db_auth",
                                            "macresetsmc",
                                            "macresetnvram",
                                            "macfilevault",
                                            "ymydd",
                                            "vpgh4"};
    std::set<std::string> used;
    for (const auto& [id, text] : LinuxStrTable::getTable()) {
        EXPECT_EQ(text.find("HelpLinkBase"), std::string::npos) << id;
        EXPECT_EQ(text.find("MacSecurityPaneLink"), std::string::npos) << id;
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
            used.insert((*it)[1]);
        }
    }
    EXPECT_EQ(used, articles);
    EXPECT_NE(LinuxStrTable::getString(LinuxStrTable::getTable(), static_cast<StringID>(448)).find("?Privacy_AllFiles"),
              std::string::npos);
}

TEST(LinuxStrTable, MarkersAndPlaceholdersFollowTheirRules)
{
    const std::set<std::string> names = {"volume_name",   "error_code",          "database_type",  "dbid",
                                         "path",          "error_string",        "exit_code",      "db_names",
                                         "parent_path",   "volume_names",        "task",           "error_message",
                                         "disk_name",     "cow_file_percentage", "interval_start", "interval_end",
                                         "trigger_event", "inode_number"};
    const std::regex placeholder(R"(\{([a-z_]+)\})");
    const std::regex numbered(R"(%([0-9]))");
    for (const auto& [id, text] : LinuxStrTable::getTable()) {
        std::multiset<std::string> found;
        for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
            found.insert((*it)[1]);
            EXPECT_TRUE(names.count((*it)[1]) == 1) << id << ": " << (*it)[1];
        }
        for (const std::string& name : found) {
            EXPECT_EQ(found.count(name), 1u) << id << ": " << name;
        }
        std::vector<int> numbers;
        for (std::sregex_iterator it(text.begin(), text.end(), numbered), end; it != end; ++it) {
            numbers.push_back(std::stoi((*it)[1]));
        }
        EXPECT_TRUE(found.empty() || numbers.empty()) << id;
        std::vector<int> sorted = numbers;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < sorted.size(); ++i) {
            EXPECT_EQ(sorted[i], static_cast<int>(i) + 1) << id;
        }
        const bool inOrder = numbers == sorted;
        EXPECT_EQ(inOrder, id != 220 && id != 246 && id != 343) << id;
    }
    EXPECT_NE(LinuxStrTable::getString(LinuxStrTable::getTable(), static_cast<StringID>(529)).find("(%s)"),
              std::string::npos);
}

TEST(LinuxStrTable, FormatsRewriteToOrderedStringMarkers)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {1, "Error code %s: Unable to back up %s because the path does not exist. Contact Zelmora Technical Support "
            "for assistance."},
        {4, "Error code %s: Unable to run asr (Apple Software Restore) on %s."},
        {246, "Volume %s specified in protection plan %s is not on this device and won't be backed up."},
        {343, "Weekly (%s every %s)"},
        {168, "%s Note: Refer to %s Install agents on Mac for more information."},
        {437, "Click the %s  lock icon to unlock the preference pane."},
        {128, "Couldn't create a snapshot of [%s] because its storage space is below %s% (error code: %s)."},
        {438, "Go to Privacy & Security > %s Full Disk Access."},
        {60, ":"},
    };
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(format(id), expected) << id;
    }
    const std::string ending = "go to Infrastructure > Site Management, hover over the certificate and click the "
                               "settings icon.";
    const std::string text259 = format(259);
    ASSERT_GE(text259.size(), ending.size());
    EXPECT_EQ(text259.substr(text259.size() - ending.size()), ending);
    for (const int unchanged : {266, 529}) {
        EXPECT_EQ(format(unchanged),
                  LinuxStrTable::getString(LinuxStrTable::getTable(), static_cast<StringID>(unchanged)));
    }
    EXPECT_EQ(LinuxStrTable::getString(LinuxStrTable::getTable(), static_cast<StringID>(535)), "");
    EXPECT_EQ(LinuxStrTable::getString(LinuxStrTable::getTable(), static_cast<StringID>(-1)), "");
    EXPECT_EQ(format(535), "");
    EXPECT_EQ(format(237), "");
    EXPECT_EQ(LinuxStrTable::getTable().size(), 534u);
}

TEST(LinuxStrTable, EveryRowRendersWithItsArgumentsInMarkerOrder)
{
    for (const auto& [id, text] : LinuxStrTable::getTable()) {
        const std::string pattern = LinuxStrTable::getFormat(id);
        size_t markers = 0;
        for (size_t at = pattern.find("%s"); at != std::string::npos; at = pattern.find("%s", at + 2)) {
            ++markers;
        }
        const std::vector<std::string> arguments = {"<a0>", "<a1>", "<a2>", "<a3>"};
        const std::string rendered = LinuxStrTable::render(pattern, arguments);
        EXPECT_EQ(rendered.find("%s"), std::string::npos) << id;
        size_t from = 0;
        for (size_t i = 0; i < std::min(markers, arguments.size()); ++i) {
            const size_t at = rendered.find(arguments[i], from);
            ASSERT_NE(at, std::string::npos) << id << ": " << rendered;
            from = at + arguments[i].size();
        }
        if (markers < arguments.size()) {
            EXPECT_EQ(rendered.find(arguments[markers]), std::string::npos) << id << ": " << rendered;
        }
    }
    EXPECT_EQ(LinuxStrTable::render(format(128), {"sdb1", "10"}),
              "Couldn't create a snapshot of [sdb1] because its storage space is below 10% (error code: ).");
    EXPECT_EQ(LinuxStrTable::render("100% of %s%", {"it", "extra"}), "100% of it%");
}

} // namespace
