/*
 * Checks a parser of Oracle parameter files from both ends: typed reads of a text held in memory,
 * and a cycle of parsing, editing and writing through files in a temporary directory. Both tests
 * start from the same sample text, which mixes lines the parser turns into typed values with lines
 * it only carries along. The second test feeds the written file to a fresh parser, so the output
 * also has to be valid input.
 */
#include <kst-utils/pfile-parser.h>

#include <agent-backup-utils/utils/exception.h>

#include <palisor/testing/file_io.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace ex = agentbackuputils::exception;
using palisor::testing::readFile;
using palisor::testing::TempDir;
using palisor::testing::writeFile;

namespace {

const std::string kPfile = "# saved by the backup\n"
                           "*.db_name='ORCL'\n"
                           "orcl.db_name='ORCL' # copy\n"
                           "*.control_files='/a/control01.ctl','/b/control02.ctl'\n"
                           "*.db_create_file_dest='/u01/oradata'\n"
                           "*.db_recovery_file_dest = '/u02/fra'\n"
                           "*.db_recovery_file_dest_size=4G\n"
                           "*.processes=300\n"
                           "*.audit_trail=TRUE\n"
                           "*.dispatchers='(PROTOCOL=TCP) (SERVICE=orclXDB)'\n"
                           "db_block_size=8192\n";

} // namespace

TEST(PFileParser, TypedReadsOfTheSavedParameters)
{
    PFileParser parser;
    parser.parseFromString(kPfile);
    // Both db_name lines carry the value ORCL, so only the domain check below can tell which of
    // them was kept.
    EXPECT_EQ(parser.read<std::string>("db_name"), "ORCL");
    EXPECT_EQ(parser.readDomain("db_name"), "orcl") << "the later line wins";
    EXPECT_EQ(parser.read<std::vector<std::string>>("control_files"),
              (std::vector<std::string>{"/a/control01.ctl", "/b/control02.ctl"}));
    EXPECT_EQ(parser.read<std::string>("db_recovery_file_dest"), "/u02/fra");
    // The number comes back without its unit: 4G reads as 4, so the result is not a byte count.
    EXPECT_EQ(parser.read<uint64_t>("db_recovery_file_dest_size"), 4u);
    EXPECT_EQ(parser.read<uint64_t>("processes"), 300u);
    EXPECT_TRUE(parser.read<bool>("audit_trail"));
    // An unknown name gives an empty domain instead of an exception, unlike read, which throws
    // out_of_range when it has no parsed value.
    EXPECT_EQ(parser.readDomain("missing"), "");

    // A read with the wrong type is refused, not converted: even 300 cannot be fetched as a
    // string.
    EXPECT_THROW(parser.read<std::string>("processes"), ex::ParseError);
    EXPECT_THROW(parser.read<bool>("processes"), ex::ParseError);
    EXPECT_THROW(parser.read<uint64_t>("db_name"), ex::ParseError);
    EXPECT_THROW(parser.read<std::vector<std::string>>("processes"), ex::ParseError);
    EXPECT_THROW(parser.read<std::string>("dispatchers"), std::out_of_range) << "not a parsed parameter";
    EXPECT_THROW(parser.read<std::string>("db_block_size"), std::out_of_range) << "no domain prefix";

    EXPECT_THROW(parser.parse("/nonexistent/pfile"), ex::ParseError);
}

TEST(PFileParser, RoundTripKeepsUnparsedLinesAfterTheSortedParameters)
{
    TempDir dir;
    // The appended line repeats control_files in the parenthesised form, which is kept as plain
    // text like the dispatchers line.
    writeFile(dir / "in.ora", kPfile + "*.control_files = ('/old/a.ctl', '/old/b.ctl')\n");
    PFileParser parser;
    parser.parse(dir / "in.ora");
    parser.remove("db_create_file_dest");
    // Removing a name that is not there is no error.
    parser.remove("not_there");
    // An empty domain keeps the stored one, so db_name stays under orcl, while a new name such as
    // new_list gets the star. A given domain replaces the old one, as for audit_trail.
    parser.write<std::vector<std::string>>("control_files", {"/r/c1.ctl", "/r/c2.ctl"}, "");
    parser.write<std::vector<std::string>>("new_list", {}, "");
    parser.write<std::string>("db_name", "NEW", "");
    parser.write<bool>("audit_trail", false, "orcl");
    parser.write<uint64_t>("processes", 500, "");
    parser.outputPFile(dir / "out.ora");
    // Sorting goes by parameter name and ignores the prefix, so orcl.audit_trail comes before
    // *.control_files. Comments are gone, and the untouched size still has its unit.
    EXPECT_EQ(readFile(dir / "out.ora"), "orcl.audit_trail=FALSE\n"
                                         "*.control_files='/r/c1.ctl','/r/c2.ctl'\n"
                                         "orcl.db_name='NEW'\n"
                                         "*.db_recovery_file_dest='/u02/fra'\n"
                                         "*.db_recovery_file_dest_size=4G\n"
                                         "*.new_list=\n"
                                         "*.processes=500\n"
                                         "*.dispatchers='(PROTOCOL=TCP) (SERVICE=orclXDB)'\n"
                                         "db_block_size=8192\n")
        << "a kept line for a rewritten parameter goes, so it cannot override the new value";
    // An empty list can be written but not read back as a list.
    EXPECT_THROW(parser.read<std::vector<std::string>>("new_list"), ex::ParseError);

    PFileParser reread;
    reread.parse(dir / "out.ora");
    EXPECT_EQ(reread.read<std::vector<std::string>>("control_files"),
              (std::vector<std::string>{"/r/c1.ctl", "/r/c2.ctl"}));
    EXPECT_THROW(parser.outputPFile(dir / "missing/out.ora"), ex::InternalError);
}
