/*
 * Checks the helpers that make sense of Oracle's names and files: the inventory, oratab, short
 * text formats, host paths, and the mapping from data files to their backup location. Most tests
 * write a small input file or directory tree into a TempDir and compare the parsed result. Many
 * cases pin down the edge between a quiet default and an exception, which differs from helper to
 * helper. Names that start with "+" belong to ASM and must work without anything on disk.
 */
#include <kst-utils/utils.h>

#include <agent-backup-utils/utils/exception.h>

#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace ex = agentbackuputils::exception;
namespace fs = std::filesystem;
using palisor::testing::readFile;
using palisor::testing::TempDir;
using palisor::testing::writeFile;

namespace {

// The homes text goes into the HOME_LIST unescaped, so callers pass complete HOME elements.
std::string inventoryWith(const TempDir& dir, const std::string& homes)
{
    const std::string path = dir / "inventory.xml";
    writeFile(path, "<?xml version=\"1.0\"?>\n<INVENTORY>\n<VERSION_INFO><SAVED_WITH>19</SAVED_WITH></VERSION_INFO>\n"
                    "<HOME_LIST>\n" +
                        homes + "</HOME_LIST>\n</INVENTORY>\n");
    return path;
}

} // namespace

TEST(OracleNames, InventoryNamesTheFirstEquivalentHomeAndItsCrsMark)
{
    TempDir dir;
    fs::create_directories(dir / "db");
    fs::create_directories(dir / "grid");
    fs::create_directory_symlink(dir / "db", dir / "db-link");
    // The first entry reaches the db directory through a link and the second names it directly. A
    // lookup for db must return the first, which a plain text comparison would miss.
    const std::string inventory = inventoryWith(dir, "<HOME NAME=\"OraDB19Home1\" LOC=\"" + dir / "db-link" +
                                                         "\" TYPE=\"O\" IDX=\"1\"/>\n"
                                                         "<HOME NAME=\"Second\" LOC=\"" +
                                                         dir / "db" +
                                                         "\" TYPE=\"O\" IDX=\"2\"/>\n"
                                                         "<HOME NAME=\"OraGI19Home1\" LOC=\"" +
                                                         dir / "grid" + "\" TYPE=\"O\" IDX=\"3\" CRS=\"true\"/>\n");
    // The last row asks for a directory that no entry lists: it gets the fallback name OracleDB
    // and no CRS mark.
    const struct {
        std::string home;
        std::string name;
        bool crs;
    } cases[] = {
        {dir / "db", "OraDB19Home1", false},
        {dir / "grid", "OraGI19Home1", true},
        {dir.path(), "OracleDB", false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(KSTUtils::getOracleDBName(inventory, row.home), row.name) << row.home;
        EXPECT_EQ(KSTUtils::isASMInstance(inventory, row.home), row.crs) << row.home;
    }
    // A missing inventory throws and does not fall back to the default name.
    EXPECT_ANY_THROW(KSTUtils::getOracleDBName(dir / "missing.xml", dir / "db"));
}

TEST(OracleNames, OratabListsWellFormedLinesInOrder)
{
    TempDir dir;
    const std::string oratab = dir / "oratab";
    // Of the five entry lines, "lower" drops out for its lowercase flag and "short" for having
    // none, which leaves three.
    writeFile(oratab, "# comment\n\norcl:/u01/app/oracle/19c:N # started by hand\n+ASM:/u01/app/grid:Y\n"
                      "lower:/u01/x:y\nshort:/u01/x\norcl:/u01/other:Y\n");
    const std::vector<oracle::OraTab> entries = KSTUtils::getOracleEnvVariable(oratab);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].sid(), "orcl");
    EXPECT_EQ(entries[0].home(), "/u01/app/oracle/19c");
    // The remark after the N does not disturb the flag.
    EXPECT_FALSE(entries[0].auto_start());
    EXPECT_EQ(entries[1].sid(), "+ASM");
    EXPECT_TRUE(entries[1].auto_start());
    // A repeated SID stays a separate entry; the later line neither replaces nor merges with the
    // first.
    EXPECT_EQ(entries[2].home(), "/u01/other");
    EXPECT_TRUE(KSTUtils::getOracleEnvVariable(dir / "missing").empty());
}

TEST(OracleNames, TheHostOratabIsReadAtItsFixedPath)
{
    // Remembered so that the last line can show that the host's own file was not touched; "(none)"
    // stands for an absent file.
    const std::string before = std::filesystem::exists("/etc/oratab") ? readFile("/etc/oratab") : "(none)";
    palisor::testing::runInPrivateOverlays({"/etc"}, [] {
        writeFile("/etc/oratab", "+ASM:/u01/app/grid:N\nORCL:/u01/app/oracle/19c:Y\n");
        const std::vector<oracle::OraTab> entries = KSTUtils::getOracleEnvVariable("/etc/oratab");
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].sid(), "+ASM");
        EXPECT_EQ(entries[0].home(), "/u01/app/grid");
        EXPECT_FALSE(entries[0].auto_start());
        EXPECT_EQ(entries[1].sid(), "ORCL");
        EXPECT_EQ(entries[1].home(), "/u01/app/oracle/19c");
        EXPECT_TRUE(entries[1].auto_start());
    });
    EXPECT_EQ(std::filesystem::exists("/etc/oratab") ? readFile("/etc/oratab") : "(none)", before);
}

TEST(OracleNames, TextRules)
{
    EXPECT_TRUE(KSTUtils::isOracleTimeFormat("2024-01-31:23:59:59"));
    // Only the digit layout is checked, not the ranges, so month 99 passes.
    EXPECT_TRUE(KSTUtils::isOracleTimeFormat("2024-99-99:99:99:99"));
    EXPECT_FALSE(KSTUtils::isOracleTimeFormat("2024-01-31 23:59:59"));

    EXPECT_TRUE(KSTUtils::isOMFFormat("/u01/o1_mf_system_h2k3l4m5_.dbf"));
    EXPECT_TRUE(KSTUtils::isOMFFormat("o1_mf_1_h2k3l4m5_.log"));
    // The underscore before the extension is missing, so this is not an OMF name.
    EXPECT_FALSE(KSTUtils::isOMFFormat("o1_mf_system_h2k3l4m5.dbf"));

    // The flag tells whether the path starts with "+", and the string is its first component:
    // "data" for "data/x", but "/" for an absolute path.
    EXPECT_EQ(KSTUtils::isASMPath("data/x"), std::make_tuple(false, std::string("data")));
    EXPECT_EQ(KSTUtils::isASMPath("+DATA"), std::make_tuple(true, std::string("+DATA")));
    EXPECT_EQ(KSTUtils::isASMPath("/u01/x"), std::make_tuple(false, std::string("/")));
    EXPECT_EQ(KSTUtils::isASMPath(""), std::make_tuple(false, std::string()));
    EXPECT_TRUE(KSTUtils::isASMSid("+ASM1"));
    EXPECT_FALSE(KSTUtils::isASMSid("") || KSTUtils::isASMSid("orcl"));

    // ASM names are compared as text here, so case matters.
    EXPECT_FALSE(KSTUtils::oraclePathEquel("+DATA/a", "+data/a"));
    EXPECT_TRUE(KSTUtils::oraclePathEquel("+DATA/a", "+DATA/a"));
    EXPECT_FALSE(KSTUtils::oraclePathEquel("/nonexistent/x", "+DATA/x")) << "decided without touching the disk";

    EXPECT_EQ(KSTUtils::parseOracleVersion("19.3.0.0.0"), (std::vector<int>{19, 3, 0, 0, 0}));
    // The numbers are collected from the whole text, so two versions in one string run together
    // into four parts.
    EXPECT_EQ(KSTUtils::parseOracleVersion("Release 12.2 Version 19.3"), (std::vector<int>{12, 2, 19, 3}));
    // The value exceeds what an int can hold, and the exception passes through to the caller.
    EXPECT_THROW(KSTUtils::parseOracleVersion("99999999999"), std::out_of_range);
}

TEST(OracleNames, HostPathQueries)
{
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_TRUE(KSTUtils::PathEqual(dir / "link", dir / "real/."));
    // One missing path means not equal, but two missing paths throw, as
    // std::filesystem::equivalent does.
    EXPECT_FALSE(KSTUtils::PathEqual(dir / "real", dir / "missing"));
    EXPECT_THROW(KSTUtils::PathEqual(dir / "missing1", dir / "missing2"), fs::filesystem_error);
    EXPECT_TRUE(KSTUtils::isFileExist(dir / "link"));
    EXPECT_FALSE(KSTUtils::isFileExist(dir / "missing"));
    // The link leads to "real", so its parent is the directory itself. From there "x/../y" is
    // resolved by text alone, because neither name exists, and "real/y" remains.
    EXPECT_EQ(KSTUtils::getActualPath(dir / "link/../real/x/../y"), fs::canonical(dir.path()).string() + "/real/y");
    EXPECT_GT(KSTUtils::getVolumeFreeSpace(dir.path()), 0u);
}

TEST(OracleNames, MountPathConverterMovesFilesUnderTheLongestMatchingKey)
{
    TempDir dir;
    // Creating the deepest directory also creates "u01/app", which is a key of its own below.
    for (const char* sub : {"u01/app/oradata", "u01/a1", "u02/b2"}) {
        fs::create_directories(dir / sub);
    }
    // This map type promises no iteration order, so the longest match cannot depend on the order
    // of insertion.
    google::protobuf::Map<std::string, std::string> map;
    map[dir / "u01/app"] = "/mnt/app";
    // Lies inside the key above. "u01/app/oradata/ORCL/f.dbf" matches both, and the longer one
    // wins, giving "/mnt/restore/oradata/ORCL/f.dbf".
    map[dir / "u01/app/oradata"] = "/mnt/restore/oradata";
    map[dir / "u01/a1"] = "/mnt/a1";
    map[dir / "u02/b2"] = "/mnt/b2";
    map["+DATA"] = "+RESTORE";
    const KSTUtils::MountPathConverter converter(map);

    const struct {
        std::string path;
        std::string backup;
    } cases[] = {
        {dir / "u01/app/oradata/ORCL/f.dbf", "/mnt/restore/oradata/ORCL/f.dbf"},
        {dir / "u01/app/other/f.dbf", "/mnt/app/other/f.dbf"},
        {dir / "u01/a1/f.dbf", "/mnt/a1/f.dbf"},
        {dir / "u02/b2/f.dbf", "/mnt/b2/f.dbf"},
        {"+DATA/ORCL/DATAFILE/system.256.1", "+RESTORE/ORCL/DATAFILE/system.256.1"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(converter.getBackupPath(row.path), row.backup) << row.path;
    }
    // Returns the matching key, not the location it maps to, and the rest without a leading slash.
    EXPECT_EQ(converter.getMountAndRelativePath(dir / "u02/b2/x/y"),
              std::make_tuple(dir / "u02/b2", std::string("x/y")));
    // Without a match this call returns two empty strings, while getBackupPath throws for the same
    // path.
    EXPECT_EQ(converter.getMountAndRelativePath("+OTHER/x"), std::make_tuple(std::string(), std::string()));
    EXPECT_THROW(converter.getBackupPath(dir / "u02/b2"), ex::InvalidArgument) << "a key alone has no file";
    EXPECT_THROW(converter.getBackupPath("+OTHER/x"), ex::InvalidArgument);
}
