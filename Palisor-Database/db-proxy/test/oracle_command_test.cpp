/*
 * Compares the constants in oraclecommand, and the templates in its replace namespace, with
 * literal copies written out here. Two tests walk a table that pairs a constant's address with its
 * expected text and then check the table's length; the third derives one archived log query from
 * the other to show that they differ in a single operator. The tests share no state, open no
 * session and run no SQL, so they prove the spelling of a text and not that a database accepts it.
 * A deliberate change to a constant needs the same change here.
 */
#include <db-proxy/oracle-command.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The texts Oracle receives, byte for byte: blanks, line feeds and spellings included.
TEST(OracleCommandTest, StatementsAreStoredExactly)
{
    // The left side holds an address, so the loop below reads the constant itself and not a copy.
    // Long texts are split over adjacent literals, which are joined with nothing between them, so
    // a blank at a split has to sit inside one of the quotes. In REDO_GROUP one piece ends in a
    // blank and the next begins with one, giving two blanks before JOIN. Doubled blanks and the
    // leading blank of GUARANTEED_POINT are expected as they stand; tidying them on one side only
    // makes the comparison fail.
    const std::vector<std::pair<const std::string*, std::string>> statements = {
        {&oraclecommand::DATABASE_STATUS, "SELECT DATABASE_STATUS FROM V$INSTANCE"},
        {&oraclecommand::STATUS, "SELECT STATUS FROM V$INSTANCE"},
        {&oraclecommand::INSTANCE_TYPE, "SELECT VALUE FROM V$PARAMETER WHERE NAME = 'instance_type'"},
        {&oraclecommand::VERSION, "SELECT VERSION FROM V$INSTANCE"},
        {&oraclecommand::NAME, "SELECT NAME FROM V$DATABASE"},
        {&oraclecommand::BANNER_NAME, "SELECT * FROM V$VERSION WHERE BANNER LIKE 'Oracle%'"},
        {&oraclecommand::LOG_MODE, "SELECT LOG_MODE FROM V$DATABASE"},
        {&oraclecommand::OPEN_MODE, "SELECT OPEN_MODE FROM V$DATABASE"},
        {&oraclecommand::LOG_FILES, "SELECT F.MEMBER, L.BYTES FROM V$LOG L, V$LOGFILE F WHERE L.GROUP# = F.GROUP#"},
        {&oraclecommand::STANDBY_LOGS,
         "SELECT F.MEMBER, L.BYTES FROM V$STANDBY_LOG L, V$LOGFILE F WHERE L.GROUP# = F.GROUP#"},
        {&oraclecommand::DATA_FILES, "SELECT NAME, BYTES FROM V$DATAFILE"},
        {&oraclecommand::TEMP_FILES, "SELECT NAME, BYTES FROM V$TEMPFILE"},
        {&oraclecommand::CONTROL_FILES, "SELECT NAME, BLOCK_SIZE*FILE_SIZE_BLKS FROM V$CONTROLFILE"},
        {&oraclecommand::DBID, "SELECT DBID FROM V$DATABASE"},
        {&oraclecommand::DB_UNIQUE_NAME, "SELECT SYS_CONTEXT('USERENV','DB_UNIQUE_NAME') FROM DUAL"},
        {&oraclecommand::DB_DOMAIN, "SELECT SYS_CONTEXT('USERENV','DB_DOMAIN') FROM DUAL"},
        {&oraclecommand::DATABASE_ROLE, "SELECT DATABASE_ROLE FROM V$DATABASE"},
        {&oraclecommand::STANDBY_STATUS,
         "SELECT ad.DB_UNIQUE_NAME, ad.STATUS FROM V$ARCHIVE_DEST ad INNER JOIN V$ARCHIVE_DEST_STATUS ads ON "
         "ad.DEST_ID = ads.DEST_ID WHERE ad.TARGET = 'STANDBY' AND ads.DB_UNIQUE_NAME in (SELECT DB_UNIQUE_NAME FROM "
         "V$DATAGUARD_CONFIG)"},
        {&oraclecommand::CDB, "SELECT CDB FROM V$DATABASE"},
        {&oraclecommand::PDB, "SELECT NAME, GUID, OPEN_MODE FROM V$PDBS"},
        {&oraclecommand::PDB_OPEN_MODE, "SELECT OPEN_MODE FROM V$PDBS WHERE NAME = :pdbname"},
        {&oraclecommand::RAC, "SELECT VALUE FROM V$PARAMETER WHERE NAME = 'cluster_database'"},
        {&oraclecommand::ARCHIVE_LOG_GT_REC_ID,
         "SELECT FIRST_CHANGE#, TO_CHAR(SYS_EXTRACT_UTC(CAST(FIRST_TIME AS TIMESTAMP)), 'yyyy-mm-dd:hh24:mi:ss'), "
         "NEXT_CHANGE#, TO_CHAR(SYS_EXTRACT_UTC(CAST(NEXT_TIME AS TIMESTAMP)), 'yyyy-mm-dd:hh24:mi:ss'), NAME, "
         "SEQUENCE#, RECID, STAMP, RESETLOGS_CHANGE#, BLOCK_SIZE, THREAD#, BLOCKS*BLOCK_SIZE FROM V$ARCHIVED_LOG WHERE "
         "STANDBY_DEST = 'NO' AND RECID > :recid ORDER BY RECID"},
        {&oraclecommand::ARCHIVE_LOG_LE_REC_ID,
         "SELECT FIRST_CHANGE#, TO_CHAR(SYS_EXTRACT_UTC(CAST(FIRST_TIME AS TIMESTAMP)), 'yyyy-mm-dd:hh24:mi:ss'), "
         "NEXT_CHANGE#, TO_CHAR(SYS_EXTRACT_UTC(CAST(NEXT_TIME AS TIMESTAMP)), 'yyyy-mm-dd:hh24:mi:ss'), NAME, "
         "SEQUENCE#, RECID, STAMP, RESETLOGS_CHANGE#, BLOCK_SIZE, THREAD#, BLOCKS*BLOCK_SIZE FROM V$ARCHIVED_LOG WHERE "
         "STANDBY_DEST = 'NO' AND RECID <= :recid ORDER BY RECID"},
        {&oraclecommand::CONTROL_FILES_FROM_PARAMETER, "SELECT value FROM v$parameter WHERE name = 'control_files'"},
        {&oraclecommand::BACKUP_STATUS, "SELECT STATUS FROM V$BACKUP"},
        {&oraclecommand::BEGIN_BACKUP, "ALTER DATABASE BEGIN BACKUP"},
        {&oraclecommand::END_BACKUP, "ALTER DATABASE END BACKUP"},
        {&oraclecommand::ARCHIVE_LOG_ALL, "ALTER SYSTEM ARCHIVE LOG ALL"},
        {&oraclecommand::ARCHIVE_LOG_CURRENT, "ALTER SYSTEM ARCHIVE LOG CURRENT"},
        {&oraclecommand::CLOSE_NORMAL, "ALTER DATABASE CLOSE NORMAL"},
        {&oraclecommand::DISMOUNT, "ALTER DATABASE DISMOUNT"},
        {&oraclecommand::MOUNT, "ALTER DATABASE MOUNT"},
        {&oraclecommand::OPEN, "ALTER DATABASE OPEN"},
        {&oraclecommand::MIN_CHECKPOINT_CHANGE,
         "select min(checkpoint_change#), min(TO_CHAR(SYS_EXTRACT_UTC(CAST(CHECKPOINT_TIME AS TIMESTAMP)), "
         "'yyyy-mm-dd:hh24:mi:ss')) from v$datafile_header  where FUZZY = 'YES' AND STATUS = 'ONLINE'"},
        {&oraclecommand::MIN_REC_ID_AND_STAMP,
         "SELECT L.recid, L.stamp  FROM V$ARCHIVED_LOG L WHERE( (SELECT min(D.checkpoint_change#) from "
         "v$datafile_header D where FUZZY = 'YES' AND STATUS = 'ONLINE') BETWEEN L.FIRST_CHANGE# and L.NEXT_CHANGE#) "
         "and STATUS != 'D' and standby_dest = 'NO' and rownum = 1  order by recid"},
        {&oraclecommand::GET_PARAMETER, "SELECT value FROM v$parameter WHERE name = :key"},
        {&oraclecommand::FAST_RECOVERY_AREA_USAGE,
         "SELECT NAME, ROUND((SPACE_USED / SPACE_LIMIT) * 100, 2) AS PERCENT_USED FROM V$RECOVERY_FILE_DEST"},
        {&oraclecommand::RECOVER, "ALTER DATABASE RECOVER"},
        {&oraclecommand::RESTRICTED_SESSION, "ALTER SYSTEM ENABLE RESTRICTED SESSION"},
        {&oraclecommand::OPEN_RESETLOGS, "ALTER DATABASE OPEN RESETLOGS"},
        {&oraclecommand::REDO_GROUP,
         "SELECT l.GROUP#,  l.BYTES,  l.STATUS,  LISTAGG(f.MEMBER, ',') WITHIN GROUP (ORDER BY f.CON_ID)  FROM V$LOG l "
         " JOIN V$LOGFILE f ON l.GROUP# = f.GROUP#  GROUP BY l.GROUP#, l.STATUS, l.BYTES  ORDER BY CASE WHEN l.STATUS "
         "= 'CURRENT' THEN 1 ELSE 0 END, l.GROUP#"},
        {&oraclecommand::SWITCH_REDO, "ALTER SYSTEM SWITCH LOGFILE"},
        {&oraclecommand::CHECKPOINT, "ALTER SYSTEM CHECKPOINT"},
        {&oraclecommand::REDO_LOG_BY_GROUP, "SELECT MEMBER from v$logfile where GROUP#=:id"},
        {&oraclecommand::OPEN_ALL_PDBS, "ALTER PLUGGABLE DATABASE ALL OPEN"},
        {&oraclecommand::FLASHBACK, "SELECT FLASHBACK_ON FROM V$DATABASE"},
        {&oraclecommand::GUARANTEED_POINT,
         " SELECT r.NAME RPNAME, CASE r.PDB_RESTORE_POINT WHEN 'YES' THEN 1 ELSE 0 END, p.NAME DBNAME  FROM "
         "V$RESTORE_POINT r  LEFT JOIN V$PDBS p ON  p.CON_ID = r.CON_ID  WHERE r.GUARANTEE_FLASHBACK_DATABASE = 'YES'"},
        {&oraclecommand::OFFLINE_TEMPFILE, " SELECT DISTINCT t.NAME, t.CREATE_BYTES, p.NAME FROM V$PDBS p  LEFT JOIN "
                                           "V$TEMPFILE t ON t.CON_ID=p.CON_ID WHERE STATUS in ('OFFLINE')"},
        {&oraclecommand::CHECK_DATAFILE,
         "SELECT NAME, STATUS FROM V$DATAFILE where STATUS in ('OFFLINE', 'RECOVER', 'SYSOFF')"},
        {&oraclecommand::CUR_SESSION, "SELECT SYS_CONTEXT('USERENV', 'CON_NAME') NAME FROM DUAL"},
        {&oraclecommand::PIT_RECOVER, "ALTER DATABASE RECOVER UNTIL CANCEL USING BACKUP CONTROLFILE"},
        {&oraclecommand::RECOVER_CACNEL, "ALTER DATABASE RECOVER CANCEL"},
        {&oraclecommand::DISK_AND_DISK_GROUP,
         "SELECT D.PATH, D.MODE_STATUS, DG.NAME FROM V$ASM_DISK D, V$ASM_DISKGROUP DG WHERE "
         "DG.GROUP_NUMBER=D.GROUP_NUMBER ORDER BY DG.NAME"},
        {&oraclecommand::ASM_DISKGROUP, "SELECT NAME FROM V$ASM_DISKGROUP"},
        {&oraclecommand::SHUTDOWN, "SHUTDOWN IMMEDIATE"},
        {&oraclecommand::STARTUP, "STARTUP"},
        {&oraclecommand::LOGIN, "LOGIN"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each text that differs.
    // The failure message prints both texts but not the constant's name.
    for (const auto& [stored, expected] : statements) {
        EXPECT_EQ(*stored, expected);
    }
    // Guards the table, not the header: a row dropped by accident would otherwise just go
    // unchecked. A constant added to the header alone leaves this count at 58, so a new statement
    // needs its own row and a higher number here.
    EXPECT_EQ(statements.size(), 58u);
}

// Templates are kept apart from the statements because they still hold printf-style placeholders
// and become SQL only once these are filled in. The comparison covers the unfilled text.
TEST(OracleCommandTest, TemplatesAreStoredExactly)
{
    // The order and type of the placeholders matter as much as the words, since printf-style
    // formatting takes its arguments by position. DELETE_ARCHIVE_LOG takes eight values, the third
    // a string and the others %llu; ADD_REDO_WITH_PATH puts its path between the group and the
    // size. Quoting differs too: RENAME_FILE wraps each %s in quotes, while SET_CONTROLFILE leaves
    // it bare, so the inserted value has to bring any quotes it needs.
    const std::vector<std::pair<const std::string*, std::string>> templates = {
        {&oraclecommand::replace::ALTER_PDB, "ALTER PLUGGABLE DATABASE \"%s\" OPEN %s"},
        {&oraclecommand::replace::DELETE_ARCHIVE_LOG,
         "BEGIN\nDBMS_BACKUP_RESTORE.DELETEARCHIVEDLOG('%llu','%llu','%s','%llu','%llu','%llu','%llu','%llu');END;"},
        {&oraclecommand::replace::SPFILE_TO_PFILE, "CREATE PFILE='%s' FROM SPFILE='%s'"},
        {&oraclecommand::replace::PFILE_TO_SPFILE, "CREATE SPFILE FROM PFILE='%s'"},
        {&oraclecommand::replace::RENAME_FILE, "ALTER DATABASE RENAME FILE '%s' TO '%s'"},
        {&oraclecommand::replace::SET_CONTROLFILE, "ALTER SYSTEM SET CONTROL_FILES=%s SCOPE=SPFILE"},
        {&oraclecommand::replace::DROP_REDO, "ALTER DATABASE DROP LOGFILE GROUP %llu"},
        {&oraclecommand::replace::ADD_REDO, "ALTER DATABASE ADD LOGFILE GROUP %llu SIZE %llu"},
        {&oraclecommand::replace::ADD_REDO_WITH_PATH, "ALTER DATABASE ADD LOGFILE GROUP %llu (%s) SIZE %llu"},
        {&oraclecommand::replace::FLASHBACK_ON_OFF, "ALTER DATABASE FLASHBACK %s"},
        {&oraclecommand::replace::DROP_RESTORE_POINT, "DROP RESTORE POINT %s"},
        {&oraclecommand::replace::DROP_PDB_RESTORE_POINT, "DROP RESTORE POINT %s FOR PLUGGABLE DATABASE %s"},
        {&oraclecommand::replace::DROP_TEMPFILE, "ALTER DATABASE TEMPFILE '%s' DROP"},
        {&oraclecommand::replace::ADD_TEMPFILE, "ALTER TABLESPACE TEMP ADD TEMPFILE SIZE %llu"},
        {&oraclecommand::replace::ADD_TEMPFILE_WITH_NAME, "ALTER TABLESPACE TEMP ADD TEMPFILE '%s' SIZE %llu"},
        {&oraclecommand::replace::ALTER_SESSION, "ALTER SESSION SET CONTAINER=%s"},
        {&oraclecommand::replace::RECOVER_LOG, "ALTER DATABASE RECOVER LOGFILE '%s'"},
        {&oraclecommand::replace::PIT_RECOVER_TIME, "ALTER DATABASE RECOVER UNTIL TIME '%s' USING BACKUP CONTROLFILE"},
        {&oraclecommand::replace::SET_PARAMETER, "ALTER SYSTEM SET %s = %s SCOPE=SPFILE"},
        {&oraclecommand::replace::RESET_PARAMETER, "ALTER SYSTEM RESET \"%s\" SCOPE=SPFILE"},
        {&oraclecommand::replace::MOUNT_ASM_DG, "ALTER DISKGROUP %s MOUNT"},
        {&oraclecommand::replace::DISMOUNT_ASM_DG, "ALTER DISKGROUP %s DISMOUNT"},
    };
    for (const auto& [stored, expected] : templates) {
        EXPECT_EQ(*stored, expected);
    }
    // Works like the count of statements: removing or adding a row must be matched by a change to
    // this number.
    EXPECT_EQ(templates.size(), 22u);
}

// Ties the two long queries to each other, so that an edit to the columns or filters of one cannot
// leave the other behind, even if the table above was updated to match.
TEST(OracleCommandTest, ArchivedLogQueriesDifferOnlyInTheComparison)
{
    std::string greater = oraclecommand::ARCHIVE_LOG_GT_REC_ID;
    // The search text is 14 characters long, hence the count; its replacement has 15, as <= is one
    // longer than >. Including the bind name keeps find away from the plain RECID in the select
    // list. If the text were absent, find would return npos and replace would throw
    // std::out_of_range, failing the test before the comparison.
    greater.replace(greater.find("RECID > :recid"), 14, "RECID <= :recid");
    EXPECT_EQ(greater, oraclecommand::ARCHIVE_LOG_LE_REC_ID);
    // The sixth character must be a real line feed. Were the escape stored literally, a backslash
    // would stand in that place and the check would fail.
    EXPECT_EQ(oraclecommand::replace::DELETE_ARCHIVE_LOG.substr(0, 6), "BEGIN\n");
}

} // namespace
