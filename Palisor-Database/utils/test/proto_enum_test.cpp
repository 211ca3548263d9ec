/*
 * Pins the conversion between Oracle status texts and protobuf enum values, where the template
 * argument picks the enumeration. One test goes from text to value, including texts that no value
 * matches, and the other from number to text and back again.
 */
#include <kst-utils/proto-utils.h>

#include <ipc.pb.h>
#include <oracle.pb.h>

#include <gtest/gtest.h>

using KSTUtils::protoUtils::EnumToString;
using KSTUtils::protoUtils::StringToEnum;
namespace ex = agentbackuputils::exception;

TEST(KstProtoEnums, OracleTextsBecomeValuesOfEachEnumeration)
{
    EXPECT_EQ(StringToEnum<oracle::OpenMode_Enum>("READ WRITE"), oracle::OpenMode::READ_WRITE);
    EXPECT_EQ(StringToEnum<oracle::PDBOpenMode_Enum>("READ WRITE"), oracle::PDBOpenMode::READ_WRITE);
    // The same text has a different number in each enumeration, 0 here and 1 for PDBs, so a number
    // must not be carried from one to the other.
    EXPECT_EQ(static_cast<int>(StringToEnum<oracle::OpenMode_Enum>("READ WRITE")), 0);
    EXPECT_EQ(static_cast<int>(StringToEnum<oracle::PDBOpenMode_Enum>("READ WRITE")), 1);
    EXPECT_EQ(StringToEnum<oracle::OpenMode_Enum>("READ ONLY WITH APPLY"), oracle::OpenMode::READ_ONLY_WITH_APPLY);
    EXPECT_EQ(StringToEnum<oracle::OpenMode_Enum>("MOUNTED"), oracle::OpenMode::MOUNTED);
    EXPECT_EQ(StringToEnum<oracle::PDBOpenMode_Enum>("MOUNTED"), oracle::PDBOpenMode::MOUNTED);
    // Names are looked up first, then the Oracle texts.
    EXPECT_EQ(StringToEnum<oracle::OpenMode_Enum>("READ_ONLY"), oracle::OpenMode::READ_ONLY);
    EXPECT_EQ(StringToEnum<oracle::RedoStatus_Enum>("CLEARING_CURRENT"), oracle::RedoStatus::CLEARING_CURRENT);
    EXPECT_THROW(StringToEnum<oracle::LogMode_Enum>(""), ex::InvalidArgument);
    try {
        StringToEnum<oracle::LogMode_Enum>("ARCHIVE");
        // Without this line the test would pass when nothing is thrown.
        ADD_FAILURE() << "no value is called ARCHIVE";
    } catch (const ex::InvalidArgument& e) {
        // Searching backwards from position 0 matches only a prefix, so the type name that follows
        // is left open.
        EXPECT_EQ(std::string(e.what()).rfind("invalid proto enum string [ARCHIVE], type: ", 0), 0u) << e.what();
    }
}

TEST(KstProtoEnums, ValuesPrintAsTheirOracleTextOrName)
{
    EXPECT_EQ(EnumToString<oracle::PDBOpenMode_Enum>(1), "READ WRITE");
    EXPECT_EQ(EnumToString<oracle::OpenMode_Enum>(3), "READ ONLY WITH APPLY");
    EXPECT_EQ(EnumToString<oracle::LogMode_Enum>(1), "ARCHIVELOG");
    EXPECT_EQ(EnumToString<ipc::SourceType>(ipc::VM), "VM");
    // A number that the enumeration does not define is refused instead of printed as digits.
    EXPECT_THROW(EnumToString<ipc::RequestType>(15), ex::InvalidArgument);
    // The values 0 to 3 each have to survive the trip to text and back.
    for (int value = 0; value < 4; ++value) {
        EXPECT_EQ(
            static_cast<int>(StringToEnum<oracle::PDBOpenMode_Enum>(EnumToString<oracle::PDBOpenMode_Enum>(value))),
            value);
    }
    EXPECT_EQ(KSTUtils::protoUtils::EnumDescriptor<ipc::AuthType>()->full_name(), "ipc.AuthType");
}
