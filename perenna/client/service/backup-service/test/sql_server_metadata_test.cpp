// The SQL Server writer's metadata read from a backup-components document, and the writer's path tidying.
#include "db-backup/sql-server-metadata.h"

#include "orvik/logger.h"

#include <palisor/testing/captured_log.h>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

// Two components of the SQL Server writer (a named and the default instance, one with two metadata entries), a
// component of another writer and a writer element that is not the SQL Server writer's.
constexpr const char* kBackupComponents = R"xml(<?xml version="1.0"?>
<BACKUP_COMPONENTS xmlns="x-schema:#VssComponentMetadata" version="1.2" bootableSystemStateBackup="no">
  <WRITER_COMPONENTS instanceId="1f0e" writerId="a65faa63-5ea8-4ebc-9dbd-a0c4db26912a">
    <COMPONENT logicalPath="HOST\SALES" componentName="orders" componentType="database">
      <BACKUP_METADATA metadata="AQIDBA=="/>
    </COMPONENT>
    <COMPONENT logicalPath="HOST" componentName="master" componentType="database">
      <BACKUP_METADATA metadata="first"/>
      <BACKUP_METADATA metadata="second"/>
    </COMPONENT>
    <COMPONENT logicalPath="HOST\SALES" componentName="empty" componentType="database"/>
  </WRITER_COMPONENTS>
  <WRITER_COMPONENTS instanceId="2a1b" writerId="a65faa63-5ea8-4ebc-9dbd-a0c4db26912A">
    <COMPONENT logicalPath="HOST\OTHER" componentName="ignored">
      <BACKUP_METADATA metadata="not read"/>
    </COMPONENT>
  </WRITER_COMPONENTS>
  <WRITER_COMPONENTS instanceId="3c2d" writerId="4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f">
    <COMPONENT logicalPath="Registry" componentName="other"><BACKUP_METADATA metadata="x"/></COMPONENT>
  </WRITER_COMPONENTS>
</BACKUP_COMPONENTS>
)xml";

Json::Value writerMetaData(const char* database, const char* instance, const char* metadata)
{
    Json::Value entry;
    entry["db_name"] = database;
    entry["instance_name"] = instance;
    entry["metadata"] = metadata;
    return entry;
}

TEST(SqlServerMetadata, EveryBackupMetadataOfTheSqlServerWritersComponents)
{
    const Json::Value result = DBBackup::handleExtractSqlServerBackupMetadata(kBackupComponents);
    Json::Value expected;
    expected["backup_metadatas"].append(writerMetaData("orders", "SALES", "AQIDBA=="));
    expected["backup_metadatas"].append(writerMetaData("master", "MSSQLSERVER", "first"));
    expected["backup_metadatas"].append(writerMetaData("master", "MSSQLSERVER", "second"));
    EXPECT_EQ(result, expected) << result.toStyledString();
}

TEST(SqlServerMetadata, ADocumentWithoutBackupComponentsGivesAnEmptyList)
{
    palisor::testing::CapturedLog<Logger> log;
    const Json::Value result = DBBackup::handleExtractSqlServerBackupMetadata("<WRITER_COMPONENTS writerId=\"x\"/>");
    ASSERT_TRUE(result["backup_metadatas"].isArray());
    EXPECT_TRUE(result["backup_metadatas"].empty());
    EXPECT_EQ(result.size(), 1u);
    EXPECT_TRUE(log.contains("handleExtractSqlServerBackupMetadata: no BACKUP_COMPONENTS found")) << log.text();
}

TEST(SqlServerMetadata, AMissingAttributeOrTextThatIsNoXmlReachesTheCaller)
{
    for (const char* xml : {
             R"(<BACKUP_COMPONENTS><WRITER_COMPONENTS instanceId="1"/></BACKUP_COMPONENTS>)",
             R"(<BACKUP_COMPONENTS><WRITER_COMPONENTS writerId="a65faa63-5ea8-4ebc-9dbd-a0c4db26912a">)"
             R"(<COMPONENT componentName="db"/></WRITER_COMPONENTS></BACKUP_COMPONENTS>)",
             R"(<BACKUP_COMPONENTS><WRITER_COMPONENTS writerId="a65faa63-5ea8-4ebc-9dbd-a0c4db26912a">)"
             R"(<COMPONENT componentName="db" logicalPath="H\I"><BACKUP_METADATA/></COMPONENT>)"
             R"(</WRITER_COMPONENTS></BACKUP_COMPONENTS>)",
         }) {
        EXPECT_THROW(DBBackup::handleExtractSqlServerBackupMetadata(xml), boost::property_tree::ptree_bad_path) << xml;
    }
    EXPECT_THROW(DBBackup::handleExtractSqlServerBackupMetadata("<BACKUP_COMPONENTS>"),
                 boost::property_tree::xml_parser_error);
}

TEST(SqlServerMetadata, OneTrailingSeparatorOfEitherKindIsRemoved)
{
    const struct {
        const char* path;
        const char* tidied;
    } cases[] = {
        {"/var/opt/mssql/data/", "/var/opt/mssql/data"},
        {"D:\\MSSQL\\DATA\\", "D:\\MSSQL\\DATA"},
        {"D:\\MSSQL\\DATA\\\\", "D:\\MSSQL\\DATA\\"},
        {"/var/opt/mssql/data", "/var/opt/mssql/data"},
        {"/", ""},
        {"\\", ""},
        {"", ""},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(DBBackup::removeTrailingSeparator(entry.path), entry.tidied) << entry.path;
    }
}

} // namespace
