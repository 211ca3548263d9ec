#include "sql-arguments.h"

#include <agent-backup-utils/utils/exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using agentbackuputils::exception::InvalidArgument;
using Rule = std::function<std::string(const std::string&)>;

const Rule kLiteral = sqlarguments::literal;
const Rule kIdentifier = sqlarguments::identifier;
const Rule kQuoted = sqlarguments::quotedIdentifier;
const Rule kName = sqlarguments::parameterName;
const Rule kValue = sqlarguments::parameterValue;
const Rule kOnOff = [](const std::string& text) { return sqlarguments::keyword(text, {"ON", "OFF"}); };
const Rule kPdbMode = [](const std::string& text) {
    return sqlarguments::keyword(text, {"MOUNTED", "READ WRITE", "READ ONLY", "MIGRATE"});
};

TEST(SqlArgumentsTest, AcceptedArgumentsAndWhatTheyBecome)
{
    const std::string longest(128, 'A');
    const struct {
        const Rule& rule;
        std::string text;
        std::string result;
    } cases[] = {
        {kLiteral, "/u01/app/o'reilly's.dbf", "/u01/app/o''reilly''s.dbf"},
        {kLiteral, "", ""},
        {kIdentifier, "DATA_1$#", "DATA_1$#"},
        {kIdentifier, longest, longest},
        {kQuoted, "pdb one;", "pdb one;"},
        {kOnOff, "OFF", "OFF"},
        {kPdbMode, "READ WRITE", "READ WRITE"},
        {kName, "processes", "processes"},
        {kName, "\"_hidden param\"", "\"_hidden param\""},
        {kValue, "300", "300"},
        {kValue, "TRUE", "TRUE"},
        {kValue, "'+DATA'", "'+DATA'"},
        {kValue, "'it''s'", "'it''''s'"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(testCase.rule(testCase.text), testCase.result);
    }
}

TEST(SqlArgumentsTest, RefusedArgumentsNameTheText)
{
    const struct {
        const Rule& rule;
        std::string text;
    } cases[] = {
        {kLiteral, std::string("a\0b", 3)},
        {kIdentifier, ""},
        {kIdentifier, "DATA GROUP"},
        {kIdentifier, "DATA;DROP"},
        {kIdentifier, "1DATA"},
        {kIdentifier, std::string(129, 'A')},
        {kQuoted, "pdb\"one"},
        {kQuoted, std::string("pdb\0", 4)},
        {kQuoted, ""},
        {kOnOff, "on"},
        {kPdbMode, "READ  WRITE"},
        {kName, "a = b"},
        {kName, "\"a\"b\""},
        {kValue, "1 SCOPE=MEMORY"},
        {kValue, "-5"},
        {kValue, "'a\0'"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        try {
            testCase.rule(testCase.text);
            FAIL() << "accepted";
        } catch (const InvalidArgument& error) {
            EXPECT_NE(std::string(error.what()).find("invalid SQL argument '"), std::string::npos);
        }
    }
}

TEST(SqlArgumentsTest, PathListQuotesEachPathAsALiteral)
{
    EXPECT_EQ(sqlarguments::pathList({"/a/control01.ctl", "/b/o'k.ctl"}), "'/a/control01.ctl', '/b/o''k.ctl'");
    EXPECT_EQ(sqlarguments::pathList({"+DATA"}), "'+DATA'");
    EXPECT_THROW(sqlarguments::pathList({"/a", std::string("/b\0", 3)}), InvalidArgument);
}

} // namespace
