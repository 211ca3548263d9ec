/*
 * Answers SQL text as an Oracle instance would, with a JSON object standing for the whole
 * database. runFakeStatement looks the text up among the fixed statements, then tries the patterns
 * built from the statement templates, and hands the state to the handler it finds. Handlers read
 * and change that one object, so a later statement sees what an earlier one did: a log switch
 * feeds archiving, recovery decides how the database may be opened. The status member moves
 * between STARTED, MOUNTED and OPEN and decides which statements are accepted. Refusals are thrown
 * as OracleError with an ORA number; some handlers also create or delete real files on the host.
 */
#include "fake_statements.h"

#include <db-proxy/oracle-command.h>
#include <db-proxy/oracle/oracle-error.h>

#include <json/reader.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include <unistd.h>

namespace palisor::testing {

const std::string kFakeSleepStatement = "BEGIN\nDBMS_LOCK.SLEEP(15);END;";
// State member in which askForNextLog leaves an error number and text instead of throwing. The
// handler then returns normally with its changes made, and none of the handlers here reads or
// removes the member again.
const char* const kAnswerError = "answer_error";

namespace {

using oracleclient::Field;
using oracleclient::OracleError;
using oracleclient::Rows;
using Binds = std::vector<Field>;
using Captures = std::vector<std::string>;

// Builds the message with the number padded to five digits, so 1507 gives "ORA-01507: database not
// mounted". Being noreturn, it can end a function that returns Rows without a return statement
// after it; it must therefore keep throwing on every path.
[[noreturn]] void oracleFails(int number, const char* text)
{
    char message[256];
    std::snprintf(message, sizeof message, "ORA-%05d: %s", number, text);
    throw OracleError(number, message);
}

// Converts a JSON value to a column value: null or a missing member becomes SQL NULL, a string
// passes unchanged, and the rest is read as an unsigned number. A negative number, an array or an
// object makes asUInt64 throw a JSON error, not an OracleError, so test states have to keep such
// values as strings.
Field field(const Json::Value& value)
{
    if (value.isNull()) {
        return std::nullopt;
    }
    if (value.isString()) {
        return value.asString();
    }
    return std::to_string(value.asUInt64());
}

// Gives one row in every case: a missing member shows up as a NULL value, not as an empty result.
// parameterRows behaves differently for an unknown name.
Rows oneValue(const Json::Value& value)
{
    return Rows{{"VALUE"}, {{field(value)}}};
}

// Refuses only STARTED, so both MOUNTED and OPEN pass, and so does a state that has no status at
// all.
void requireMounted(const Json::Value& state)
{
    if (state["status"].asString() == "STARTED") {
        oracleFails(1507, "database not mounted");
    }
}

// Stricter than requireMounted: everything except OPEN is refused, and a merely started instance
// gets ORA-01109 here rather than ORA-01507 unless requireMounted ran first.
void requireOpen(const Json::Value& state)
{
    if (state["status"].asString() != "OPEN") {
        oracleFails(1109, "database not open");
    }
}

// The index counts from zero. A NULL bind is treated like a missing one, so handlers can use the
// returned text without testing it.
std::string bound(const Binds& binds, size_t index)
{
    if (index >= binds.size() || !binds[index]) {
        oracleFails(1008, "not all variables bound");
    }
    return *binds[index];
}

// A literal taken back out of a statement: the doubled apostrophes of the substitution become single again.
std::string unquoted(const std::string& literal)
{
    std::string text;
    for (size_t i = 0; i < literal.size(); ++i) {
        text += literal[i];
        // The second apostrophe of a pair is skipped after the first was copied: it''s becomes
        // it's, and four in a row become two. A single apostrophe is kept as it is.
        if (literal[i] == '\'' && i + 1 < literal.size() && literal[i + 1] == '\'') {
            ++i;
        }
    }
    return text;
}

// Every part has a fixed width and runs from year down to second, so comparing two such texts
// orders them by time. minCheckpoint relies on that property when it compares checkpoint times as
// strings.
std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d:%H:%M:%S", &parts);
    return text;
}

// An unknown parameter gives no rows, while a parameter that is present but null gives one row
// holding NULL. The isMember test is what keeps the two apart.
Rows parameterRows(const Json::Value& state, const std::string& name)
{
    Rows rows{{"VALUE"}, {}};
    if (state["parameters"].isMember(name)) {
        rows.rows.push_back({field(state["parameters"][name])});
    }
    return rows;
}

Rows fileRows(const Json::Value& files, const char* sizeKey)
{
    Rows rows{{"NAME", "BYTES"}, {}};
    for (const auto& file : files) {
        rows.rows.push_back({field(file["name"]), field(file[sizeKey])});
    }
    return rows;
}

// Lists one row per member and repeats the size of its group, so a group of two members appears
// twice with the same BYTES. Online and standby groups share this layout.
Rows redoMemberRows(const Json::Value& groups)
{
    Rows rows{{"MEMBER", "BYTES"}, {}};
    for (const auto& group : groups) {
        for (const auto& member : group["members"]) {
            rows.rows.push_back({field(member), field(group["bytes"])});
        }
    }
    return rows;
}

// Selects by the RECID in the first bind: strictly greater when above is set, otherwise less than
// or equal. The two queries thus split the list without overlap: with RECID 5 bound, log 5 belongs
// to the second one only. Copies sent to a standby are left out, but deleted logs stay in the
// answer, with a NULL name.
Rows archivedLogRows(const Json::Value& state, const Binds& binds, bool above)
{
    const Json::UInt64 recid = std::stoull(bound(binds, 0));
    std::vector<Json::Value> logs;
    for (const auto& log : state["archived_logs"]) {
        const bool selected = above ? log["recid"].asUInt64() > recid : log["recid"].asUInt64() <= recid;
        if (log["standby_dest"].asString() == "NO" && selected) {
            logs.push_back(log);
        }
    }
    // The stored order is whatever the test state and later appends made it, so ascending RECID
    // has to be established here.
    std::sort(logs.begin(), logs.end(),
              [](const Json::Value& a, const Json::Value& b) { return a["recid"].asUInt64() < b["recid"].asUInt64(); });
    Rows rows{{"FIRST_CHANGE#", "FIRST_TIME", "NEXT_CHANGE#", "NEXT_TIME", "NAME", "SEQUENCE#", "RECID", "STAMP",
               "RESETLOGS_CHANGE#", "BLOCK_SIZE", "THREAD#", "SIZE"},
              {}};
    for (const auto& log : logs) {
        // The values follow the column list above position by position; a column added to one must
        // be added at the same place in the other. SIZE is computed, for example 8 blocks of 512
        // bytes give 4096.
        rows.rows.push_back({field(log["first_change"]), field(log["first_time"]), field(log["next_change"]),
                             field(log["next_time"]), field(log["name"]), field(log["sequence"]), field(log["recid"]),
                             field(log["stamp"]), field(log["resetlogs_change"]), field(log["block_size"]),
                             field(log["thread"]),
                             std::to_string(log["blocks"].asUInt64() * log["block_size"].asUInt64())});
    }
    return rows;
}

// The data files whose headers a begun backup left fuzzy and online.
std::vector<const Json::Value*> fuzzyFiles(const Json::Value& state)
{
    // The pointers refer into the state itself and hold only while the data_files list is not
    // changed.
    std::vector<const Json::Value*> files;
    for (const auto& file : state["data_files"]) {
        if (file["fuzzy"].asString() == "YES" && file["status"].asString() == "ONLINE") {
            files.push_back(&file);
        }
    }
    return files;
}

// Finds the smallest change and the earliest time independently, so the two may come from
// different files. Like an aggregate query it always returns one row, with two NULLs when no file
// qualifies, and minRecidAndStamp tests for exactly that.
Rows minCheckpoint(const Json::Value& state)
{
    Field change;
    Field time;
    for (const Json::Value* file : fuzzyFiles(state)) {
        const Json::UInt64 number = (*file)["checkpoint_change"].asUInt64();
        // Changes are compared as numbers because as text "1000" would sort before "900".
        if (!change || number < std::stoull(*change)) {
            change = std::to_string(number);
        }
        const std::string at = (*file)["checkpoint_time"].asString();
        if (!time || at < *time) {
            time = at;
        }
    }
    return Rows{{"MIN_CHANGE", "MIN_TIME"}, {{change, time}}};
}

// Looks for the archived log that covers the lowest checkpoint change of the fuzzy files, which is
// the first log a restore of the backup needs. No fuzzy file, or no covering log that still
// exists, gives no rows.
Rows minRecidAndStamp(const Json::Value& state)
{
    Rows rows{{"RECID", "STAMP"}, {}};
    const Rows checkpoint = minCheckpoint(state);
    if (!checkpoint.rows[0][0]) {
        return rows;
    }
    const Json::UInt64 change = std::stoull(*checkpoint.rows[0][0]);
    for (const auto& log : state["archived_logs"]) {
        // Both ends of the range count. Logs written by archiveCurrentLog share their borders, so
        // with ranges 1000 to 1100 and 1100 to 1200 the change 1100 fits both; the break then
        // takes the one stored first.
        if (log["first_change"].asUInt64() <= change && change <= log["next_change"].asUInt64() &&
            !log["deleted"].asBool() && log["standby_dest"].asString() == "NO") {
            rows.rows.push_back({field(log["recid"]), field(log["stamp"])});
            break;
        }
    }
    return rows;
}

// Puts all data files into backup mode or takes them all out. The checks come before the first
// write, so a refused statement leaves every file as it was. Beginning fails when even one file is
// already active; ending fails only when none is.
Rows backupMode(Json::Value& state, bool begin)
{
    requireMounted(state);
    bool anyActive = false;
    for (const auto& file : state["data_files"]) {
        anyActive = anyActive || file["backup"].asString() == "ACTIVE";
    }
    if (begin) {
        if (state["log_mode"].asString() != "ARCHIVELOG") {
            oracleFails(1123, "cannot start online backup; media recovery not enabled");
        }
        if (anyActive) {
            oracleFails(1146, "cannot start online backup - file 1 is already in backup");
        }
    } else if (!anyActive) {
        oracleFails(1142, "cannot end online backup - none of the files are in backup");
    }
    for (auto& file : state["data_files"]) {
        file["backup"] = begin ? "ACTIVE" : "NOT ACTIVE";
        // Only the beginning touches the fuzzy mark. After the end it is still YES, so the
        // checkpoint queries made once the backup is over keep finding these files.
        if (begin) {
            file["fuzzy"] = "YES";
        }
    }
    return {};
}

// Writes the online log of the current sequence to a real file of the archive destination and records it.
void archiveCurrentLog(Json::Value& state)
{
    // The steps are ordered so that the state changes only after the file was written: a failed
    // write throws with the state untouched. The new log runs from current_change to 100 above it,
    // and current_change then moves to that end, so successive logs join without a gap: 1000 to
    // 1100, then 1100 to 1200.
    const Json::UInt64 sequence = state["current_sequence"].asUInt64();
    const Json::UInt64 thread = 1;
    const std::string name =
        state["archive_dest"].asString() + "/arch_" + std::to_string(thread) + "_" + std::to_string(sequence) + ".arc";
    {
        // The inner block closes the file before the log is recorded.
        std::ofstream file(name, std::ios::trunc);
        file << "archived redo of sequence " << sequence << "\n";
        // A stream that failed to open stays failed, so this one test covers a missing archive
        // directory as well as a failed write.
        if (!file.flush()) {
            oracleFails(16038, "log cannot be archived");
        }
    }
    // The next RECID is one above the highest known rather than the length of the list, since a
    // prepared state may start at any number. With 7 as the highest, the new log gets RECID 8 and
    // stamp 1100000008; the stamp grows along with the RECID.
    Json::UInt64 recid = 0;
    for (const auto& log : state["archived_logs"]) {
        recid = std::max(recid, log["recid"].asUInt64());
    }
    const Json::UInt64 firstChange = state["current_change"].asUInt64();
    Json::Value log;
    log["recid"] = recid + 1;
    log["stamp"] = Json::UInt64{1100000000} + recid + 1;
    log["name"] = name;
    log["first_change"] = firstChange;
    log["next_change"] = firstChange + 100;
    // The first log archived from a state without current_log_start begins at the present moment.
    // Later ones begin where the previous log ended, because next_time is stored as the new start
    // below.
    log["first_time"] = state["current_log_start"].isString() ? state["current_log_start"].asString() : utcNow();
    log["next_time"] = utcNow();
    log["sequence"] = sequence;
    log["thread"] = thread;
    log["resetlogs_change"] = state["resetlogs_change"].asUInt64();
    // Fixed figures, so archivedLogRows reports 4096 bytes for the log whatever the length of the
    // line written to the file.
    log["block_size"] = 512;
    log["blocks"] = 8;
    log["standby_dest"] = "NO";
    log["deleted"] = false;
    state["archived_logs"].append(log);
    state["current_sequence"] = sequence + 1;
    state["current_change"] = firstChange + 100;
    state["current_log_start"] = log["next_time"];
}

// Two forms share the ARCHIVELOG check. The current form needs an open database and archives
// exactly one log, without touching full_online_logs. The other works while merely mounted and
// archives as many logs as switchLogfile has counted since the last time; after two switches it
// writes two files with consecutive sequences, and a second run then fails with ORA-00271.
Rows archiveLog(Json::Value& state, bool current)
{
    requireMounted(state);
    if (state["log_mode"].asString() != "ARCHIVELOG") {
        oracleFails(258, "manual archiving in NOARCHIVELOG mode must identify log");
    }
    if (current) {
        requireOpen(state);
        archiveCurrentLog(state);
        return {};
    }
    const Json::UInt64 full = state["full_online_logs"].asUInt64();
    if (full == 0) {
        oracleFails(271, "there are no logs that need archiving");
    }
    for (Json::UInt64 i = 0; i < full; ++i) {
        archiveCurrentLog(state);
    }
    state["full_online_logs"] = 0;
    return {};
}

// RECID, stamp and name must all agree before anything is deleted. The result of unlink is
// ignored, so a log whose file has already gone from the host is still marked as deleted.
Rows deleteArchivedLog(Json::Value& state, const Captures& args)
{
    const Json::UInt64 recid = std::stoull(args[0]);
    const Json::UInt64 stamp = std::stoull(args[1]);
    const std::string name = unquoted(args[2]);
    for (auto& log : state["archived_logs"]) {
        if (log["recid"].asUInt64() == recid && log["stamp"].asUInt64() == stamp && log["name"].isString() &&
            log["name"].asString() == name) {
            ::unlink(name.c_str());
            // The entry stays in the list without a name: its RECID remains taken for the
            // numbering in archiveCurrentLog, and the isString test above makes a second deletion
            // fail with ORA-19571.
            log["name"] = Json::nullValue;
            log["deleted"] = true;
            return {};
        }
    }
    oracleFails(19571, "archived-log recid not found in control file");
}

// The single place where status moves once the handler's own checks have passed. The caller
// supplies the error for a wrong starting status, because the same refusal has a different ORA
// number for mounting, opening, closing and dismounting.
Rows changeStatus(Json::Value& state, const std::string& from, const std::string& to, int error, const char* text)
{
    if (state["status"].asString() != from) {
        oracleFails(error, text);
    }
    state["status"] = to;
    // A dismount also stores MOUNTED here, but the open mode query refuses a STARTED instance, so
    // that value is not seen until the next mount.
    state["open_mode"] = to == "OPEN" ? "READ WRITE" : "MOUNTED";
    return {};
}

// Writes the stored server parameters as lines such as *.db_name=orcl, the format
// readPfileIntoSpfile takes apart. A named source only has to be readable on the host; the content
// always comes from the state. An empty source skips that test.
Rows writePfile(Json::Value& state, const Captures& args)
{
    const std::string target = unquoted(args[0]);
    const std::string source = unquoted(args[1]);
    if (!state["spfile_parameters"].isObject() || (!source.empty() && ::access(source.c_str(), R_OK) != 0)) {
        oracleFails(27037, "unable to obtain file status");
    }
    std::ofstream out(target, std::ios::trunc);
    for (const auto& name : state["spfile_parameters"].getMemberNames()) {
        out << "*." << name << "=" << state["spfile_parameters"][name].asString() << "\n";
    }
    // The flush forces buffered output to the host, so a failed open and a failed write both
    // surface here as an error instead of being lost when the stream is destroyed.
    if (!out.flush()) {
        oracleFails(27040, "file create error, unable to create file");
    }
    return {};
}

// Collects all parameters first and then replaces the stored set as a whole, so a parameter that
// the file lacks is gone afterwards.
Rows readPfileIntoSpfile(Json::Value& state, const Captures& args)
{
    std::ifstream in(unquoted(args[0]));
    if (!in) {
        oracleFails(27037, "unable to obtain file status");
    }
    Json::Value parameters(Json::objectValue);
    for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find('=');
        const size_t dot = line.find('.');
        // The name lies between the first dot and the first equals sign. Lines without both, or
        // with the dot only in the value, such as a=/u01/x.ora, are skipped.
        if (equals == std::string::npos || dot == std::string::npos || dot > equals) {
            continue;
        }
        // For *.db_name=orcl the dot is at 1 and the equals sign at 9, so seven characters from
        // position 2 give db_name. The value is taken verbatim, including quotes and spaces.
        parameters[line.substr(dot + 1, equals - dot - 1)] = line.substr(equals + 1);
    }
    state["spfile_parameters"] = parameters;
    return {};
}

// Joins the members of each group into one comma-separated value and returns one row per group.
Rows redoGroups(const Json::Value& state)
{
    std::vector<Json::Value> groups(state["redo_groups"].begin(), state["redo_groups"].end());
    std::sort(groups.begin(), groups.end(), [](const Json::Value& a, const Json::Value& b) {
        const bool aCurrent = a["status"].asString() == "CURRENT";
        const bool bCurrent = b["status"].asString() == "CURRENT";
        // A current group sorts after all others, which are in order of their number: with group 1
        // current, groups 1, 2 and 3 come back as 2, 3, 1. When the two differ in being current, a
        // goes first exactly if b is the current one.
        return aCurrent != bCurrent ? bCurrent : a["group"].asUInt64() < b["group"].asUInt64();
    });
    Rows rows{{"GROUP#", "BYTES", "STATUS", "MEMBERS"}, {}};
    for (const auto& group : groups) {
        std::string members;
        for (const auto& member : group["members"]) {
            members += (members.empty() ? "" : ",") + member.asString();
        }
        rows.rows.push_back({field(group["group"]), field(group["bytes"]), field(group["status"]), members});
    }
    return rows;
}

// "'a', 'b'" back to its paths.
Json::Value pathList(const std::string& list)
{
    Json::Value paths(Json::arrayValue);
    // Matches a quoted item in which an apostrophe may appear only doubled, so a path containing
    // one is not cut short. Commas and blanks between the items are passed over, and a list with
    // no quoted item yields an empty array, which addRedoGroup takes as no members given.
    static const std::regex item("'((?:[^']|'')*)'");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it) {
        paths.append(unquoted((*it)[1].str()));
    }
    return paths;
}

// Members on the host are created as files; without members Oracle names one in the managed-files destination.
Rows addRedoGroup(Json::Value& state, const std::string& number, Json::Value members, const std::string& size)
{
    // Numbers are compared as text, because the number arrives as captured from the statement.
    for (const auto& listed : state["redo_groups"]) {
        if (std::to_string(listed["group"].asUInt64()) == number) {
            oracleFails(1184, "logfile group already exists");
        }
    }
    if (members.empty()) {
        // The parameter value may still carry the quotes of the statement that set it, so they are
        // removed before a path is built. For group 4 a destination of '/u02' gives
        // /u02/o1_mf_4_fake4_.log; with no destination the name starts with +DATA.
        std::string destination = state["spfile_parameters"]["db_create_file_dest"].asString();
        destination.erase(std::remove(destination.begin(), destination.end(), '\''), destination.end());
        members.append((destination.empty() ? std::string("+DATA") : destination) + "/o1_mf_" + number + "_fake" +
                       number + "_.log");
    }
    for (auto& member : members) {
        std::string path = member.asString();
        // Names starting with a plus sign lie in a disk group and get no file on the host. Only a
        // bare group is completed: +DATA becomes +DATA/ORCL/ONLINELOG/group_4.log for group 4,
        // while a name that already has a slash is kept.
        if (!path.empty() && path[0] == '+') {
            // A disk group: Oracle names the file inside it.
            if (path.find('/') == std::string::npos) {
                member = path + "/ORCL/ONLINELOG/group_" + number + ".log";
            }
            continue;
        }
        // Creates an empty file, and cuts an existing one of that name to zero length.
        std::ofstream file(path, std::ios::trunc);
        if (!file.flush()) {
            oracleFails(301, "error in adding log file - file cannot be created");
        }
    }
    Json::Value group;
    group["group"] = Json::UInt64{std::stoull(number)};
    group["bytes"] = Json::UInt64{std::stoull(size)};
    // A new group is neither CURRENT nor ACTIVE, so dropRedoGroup does not refuse it for its
    // status. switchLogfile can later make it the current one.
    group["status"] = "UNUSED";
    group["members"] = members;
    state["redo_groups"].append(group);
    return {};
}

// A restore point marked "in_use" cannot be dropped while flashback needs it.
void refuseRestorePointInUse(const Json::Value& state, const std::string& name)
{
    // An unknown name passes silently; the eraseWhere that follows reports it as missing.
    for (const auto& point : state["restore_points"]) {
        if (point["name"].asString() == name && point["in_use"].asBool()) {
            oracleFails(38701, "Flashback database log cannot be dropped");
        }
    }
}

// Removes every entry that matches, not just the first, and raises the given error when there was
// none. The list, a reference into the state, is replaced only after that check, so a failed drop
// changes nothing. A missing list counts as empty and therefore fails too.
Rows eraseWhere(Json::Value& list, const std::function<bool(const Json::Value&)>& matches, int error, const char* text)
{
    Json::Value kept(Json::arrayValue);
    for (const auto& item : list) {
        if (!matches(item)) {
            kept.append(item);
        }
    }
    if (kept.size() == list.size()) {
        oracleFails(error, text);
    }
    list = kept;
    return {};
}

// Searches data files, temporary files and then online redo members, and renames the first exact
// match. Only the recorded name changes: no file on the host is moved, and the new name is not
// checked for existence.
Rows renameFile(Json::Value& state, const Captures& args)
{
    const std::string from = unquoted(args[0]);
    for (const char* list : {"data_files", "temp_files"}) {
        for (auto& file : state[list]) {
            if (file["name"].asString() == from) {
                file["name"] = unquoted(args[1]);
                return {};
            }
        }
    }
    for (auto& group : state["redo_groups"]) {
        for (auto& member : group["members"]) {
            if (member.asString() == from) {
                member = unquoted(args[1]);
                return {};
            }
        }
    }
    oracleFails(1516, "nonexistent log file, data file, or temporary file");
}

// Records the file in the state only; nothing is created on the host. Without a name one is made
// from the number of files, so with one file listed the next is /fake/temp_2.dbf.
Rows addTempFile(Json::Value& state, const std::string& name, const std::string& size)
{
    Json::Value file;
    file["name"] = name.empty() ? "/fake/temp_" + std::to_string(state["temp_files"].size() + 1) + ".dbf" : name;
    file["bytes"] = Json::UInt64{std::stoull(size)};
    // The offline listing reports create_bytes rather than bytes, so a new file needs both.
    file["create_bytes"] = file["bytes"];
    file["status"] = "ONLINE";
    // The file belongs to the container last chosen with ALTER_SESSION, or to the root when none
    // was chosen.
    file["pdb"] = state["container"].isString() ? state["container"] : Json::Value("CDB$ROOT");
    state["temp_files"].append(file);
    return {};
}

// Media recovery with the backed-up control file: every log but the one named "last_needed_log" leaves Oracle asking
// for the next (ORA-279); a recovery leaves the database to be opened with RESETLOGS.
Rows askForNextLog(Json::Value& state)
{
    // The message names the change before the step while the state moves on by 100: starting from
    // 1500, the text asks for 1500 and current_change becomes 1600.
    const Json::UInt64 change = state["current_change"].asUInt64();
    state["current_change"] = change + 100;
    char text[128];
    // The cast makes the argument fit %llu on platforms where Json::UInt64 is a different 64-bit
    // type.
    std::snprintf(text, sizeof text, "ORA-00279: change %llu generated at needed for thread 1",
                  static_cast<unsigned long long>(change));
    // The recovery goes on: the answer is an error, yet the changes stand.
    state[kAnswerError]["ora"] = 279;
    state[kAnswerError]["text"] = text;
    return {};
}

// Accepts only a mounted database that is not open; the two checks give STARTED and OPEN their own
// errors. It applies no log itself but answers at once with the request for the first one, after
// which applyLog carries the recovery on. resetlogs_needed stays set until openDatabase opens with
// RESETLOGS, even if the recovery is cancelled.
Rows startRecovery(Json::Value& state)
{
    requireMounted(state);
    if (state["status"].asString() == "OPEN") {
        oracleFails(1126, "database must be mounted in this instance and not open in any instance");
    }
    state["recovering"] = true;
    state["resetlogs_needed"] = true;
    return askForNextLog(state);
}

// Applies one log by checking that it is readable on the host and noting its name. The recovery is
// complete when the name equals last_needed_log exactly; if the state has no such member, each log
// leads to a request for another, and only a cancel ends the recovery.
Rows applyLog(Json::Value& state, const std::string& name)
{
    requireMounted(state);
    if (!state["recovering"].asBool()) {
        oracleFails(1112, "media recovery not started");
    }
    if (::access(name.c_str(), R_OK) != 0) {
        oracleFails(308, "cannot open archived log");
    }
    // Noted before the comparison, so the final log is part of applied_logs as well.
    state["applied_logs"].append(name);
    if (state["last_needed_log"].asString() == name) {
        state["recovering"] = false;
        state["recovered"] = true;
        return {};
    }
    return askForNextLog(state);
}

// The way of opening must agree with resetlogs_needed in both directions: RESETLOGS without a
// preceding recovery gives ORA-01139, and a plain open after one gives ORA-01589. A recovery still
// waiting for logs blocks the open until it has finished or been cancelled. The status changes
// after these checks, and the RESETLOGS bookkeeping comes last, so a refused open leaves no trace.
Rows openDatabase(Json::Value& state, bool resetlogs)
{
    requireMounted(state);
    if (resetlogs != state["resetlogs_needed"].asBool()) {
        if (resetlogs) {
            oracleFails(1139, "RESETLOGS option only valid after an incomplete database recovery");
        }
        oracleFails(1589, "must use RESETLOGS or NORESETLOGS option for database open");
    }
    if (state["recovering"].asBool()) {
        oracleFails(1113, "file 1 needs media recovery");
    }
    changeStatus(state, "MOUNTED", "OPEN", 1531, "a database already open by the instance");
    if (resetlogs) {
        state["resetlogs_needed"] = false;
        // Logs archived from now on carry this change as their resetlogs_change, which sets them
        // apart from those written before the open.
        state["resetlogs_change"] = state["current_change"];
        state["resetlogs_count"] = state["resetlogs_count"].asUInt64() + 1;
    }
    return {};
}

// Mounting on a parameter file given at start-up reads the first control file it names: a control file copy made
// from a backed-up database (a JSON object with a "database" member) replaces what the instance knows.
void mountFromControlFile(Json::Value& state)
{
    const std::string pfile = state["startup_pfile"].asString();
    // Without a parameter file from start-up the state is kept as it is.
    if (pfile.empty()) {
        return;
    }
    std::ifstream in(pfile);
    // Takes the first quoted path of a control_files line, whatever stands before the dot:
    // *.control_files='/u01/a.ctl','/u01/b.ctl' yields /u01/a.ctl. A path without apostrophes does
    // not match, and the line is skipped.
    static const std::regex controlFiles(R"re(^[^.]*\.control_files\s*=\s*'([^']*)'.*$)re");
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, controlFiles)) {
            continue;
        }
        std::ifstream control(match[1].str());
        Json::Value copy;
        Json::CharReaderBuilder reader;
        std::string errors;
        // A control file that is missing, is not JSON or has no database object is no error; the
        // mount goes through with the state unchanged.
        if (control && Json::parseFromStream(reader, control, &copy, &errors) && copy.isObject() &&
            copy["database"].isObject()) {
            for (const auto& name : copy["database"].getMemberNames()) {
                // Only members present in the copy are replaced, each as a whole; the others
                // survive. The mount handler sets the status before this runs, so a status in the
                // copy would overwrite the MOUNTED just stored.
                state[name] = copy["database"][name];
            }
        }
        // Ends after the first control_files line, whether or not its file could be used.
        return;
    }
}

// Returns a pointer into the state, or nullptr when no group has that number. It must not be used
// after redo_groups has been changed.
Json::Value* redoGroupNumbered(Json::Value& state, const std::string& number)
{
    for (auto& group : state["redo_groups"]) {
        if (std::to_string(group["group"].asUInt64()) == number) {
            return &group;
        }
    }
    return nullptr;
}

// Refuses the current group, a group still ACTIVE, and any drop that would leave fewer than two.
// To get rid of the current group a caller has to switch, run a checkpoint to turn ACTIVE into
// INACTIVE, and then drop it. Member files on the host stay where they are.
Rows dropRedoGroup(Json::Value& state, const std::string& number)
{
    requireMounted(state);
    const Json::Value* group = redoGroupNumbered(state, number);
    if (group == nullptr) {
        oracleFails(1570, "log group does not exist");
    }
    if ((*group)["status"].asString() == "CURRENT") {
        oracleFails(1623, "log is current log for instance - cannot drop");
    }
    if ((*group)["status"].asString() == "ACTIVE") {
        oracleFails(1624, "log needed for crash recovery of instance");
    }
    if (state["redo_groups"].size() <= 2) {
        oracleFails(1567, "dropping log would leave less than 2 log files for instance");
    }
    return eraseWhere(
        state["redo_groups"],
        [&](const Json::Value& listed) { return std::to_string(listed["group"].asUInt64()) == number; }, 1570,
        "log group does not exist");
}

// The next group by number becomes current; the one it follows stays active until a checkpoint.
Rows switchLogfile(Json::Value& state)
{
    requireOpen(state);
    // The switch only counts the filled log. Its file, its RECID and the next sequence come into
    // being when archiveLog works off this count.
    state["full_online_logs"] = state["full_online_logs"].asUInt64() + 1;
    Json::Value& groups = state["redo_groups"];
    std::vector<Json::ArrayIndex> order;
    for (Json::ArrayIndex i = 0; i < groups.size(); ++i) {
        order.push_back(i);
    }
    // Sorts positions instead of the groups themselves, so the stored order is left alone while
    // the next group is found by number.
    std::sort(order.begin(), order.end(), [&](Json::ArrayIndex a, Json::ArrayIndex b) {
        return groups[a]["group"].asUInt64() < groups[b]["group"].asUInt64();
    });
    for (size_t i = 0; i < order.size(); ++i) {
        if (groups[order[i]]["status"].asString() == "CURRENT") {
            groups[order[i]]["status"] = "ACTIVE";
            // The remainder wraps around at the end: with groups 1, 2 and 3 and 3 current, 1
            // becomes current. ACTIVE is set first, so a lone group ends up CURRENT again.
            groups[order[(i + 1) % order.size()]]["status"] = "CURRENT";
            // Without the break the loop would reach the group just made current and pass the mark
            // on again.
            break;
        }
    }
    return {};
}

// Releases the groups that switchLogfile left ACTIVE, after which dropRedoGroup no longer refuses
// them for that status.
Rows checkpoint(Json::Value& state)
{
    requireMounted(state);
    for (auto& group : state["redo_groups"]) {
        if (group["status"].asString() == "ACTIVE") {
            group["status"] = "INACTIVE";
        }
    }
    return {};
}

using Plain = std::function<Rows(Json::Value&, const Binds&)>;
using Template = std::function<Rows(Json::Value&, const Captures&)>;

// Maps the exact text of each statement without placeholders to its handler. The keys are the
// constants of the oraclecommand namespace, so a statement reworded there is still found here. The
// map is built on the first call and shared afterwards; if two constants had the same text, only
// the first entry would be kept.
const std::map<std::string, Plain>& plainStatements()
{
    namespace cmd = oraclecommand;
    // Makes a handler that returns one member of the state, for views that need a mounted
    // database. The handler stores the key as a pointer, so it must be given string literals.
    const auto mounted = [](const char* key) {
        return Plain([key](Json::Value& state, const Binds&) {
            requireMounted(state);
            return oneValue(state[key]);
        });
    };
    // For statements that need to succeed but have no effect on the state.
    const Plain accepted = [](Json::Value& state, const Binds&) {
        requireMounted(state);
        return Rows{};
    };
    static const std::map<std::string, Plain> statements = {
        {cmd::DATABASE_STATUS, [](Json::Value& state, const Binds&) { return oneValue(state["database_status"]); }},
        {cmd::STATUS, [](Json::Value& state, const Binds&) { return oneValue(state["status"]); }},
        {cmd::INSTANCE_TYPE, [](Json::Value& state, const Binds&) { return parameterRows(state, "instance_type"); }},
        {cmd::VERSION, [](Json::Value& state, const Binds&) { return oneValue(state["version"]); }},
        {cmd::NAME, mounted("name")},
        {cmd::BANNER_NAME,
         [](Json::Value& state, const Binds&) {
             Rows rows;
             std::vector<Field> row;
             static const char* const names[] = {"BANNER", "BANNER_FULL", "BANNER_LEGACY", "CON_ID"};
             for (Json::ArrayIndex i = 0; i < state["banner"].size(); ++i) {
                 // The column names depend on the number of values: two are BANNER and CON_ID,
                 // four take all the names in turn. The remainder keeps the index inside the array
                 // for a longer list.
                 rows.columns.push_back(state["banner"].size() == 2 && i == 1 ? "CON_ID" : names[i % 4]);
                 row.push_back(field(state["banner"][i]));
             }
             rows.rows.push_back(row);
             return rows;
         }},
        {cmd::LOG_MODE, mounted("log_mode")},
        {cmd::OPEN_MODE, mounted("open_mode")},
        {cmd::DBID, mounted("dbid")},
        {cmd::DATABASE_ROLE, mounted("role")},
        {cmd::CDB, mounted("cdb")},
        {cmd::FLASHBACK, mounted("flashback_on")},
        {cmd::DB_UNIQUE_NAME, [](Json::Value& state, const Binds&) { return oneValue(state["db_unique_name"]); }},
        {cmd::DB_DOMAIN, [](Json::Value& state, const Binds&) { return oneValue(state["db_domain"]); }},
        {cmd::CUR_SESSION,
         [](Json::Value& state, const Binds&) {
             return oneValue(state["container"].isString() ? state["container"] : Json::Value("CDB$ROOT"));
         }},
        {cmd::RAC, [](Json::Value& state, const Binds&) { return parameterRows(state, "cluster_database"); }},
        {cmd::CONTROL_FILES_FROM_PARAMETER,
         [](Json::Value& state, const Binds&) { return parameterRows(state, "control_files"); }},
        {cmd::GET_PARAMETER,
         [](Json::Value& state, const Binds& binds) { return parameterRows(state, bound(binds, 0)); }},
        {cmd::LOG_FILES,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             return redoMemberRows(state["redo_groups"]);
         }},
        {cmd::STANDBY_LOGS,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             return redoMemberRows(state["standby_logs"]);
         }},
        {cmd::DATA_FILES,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             return fileRows(state["data_files"], "bytes");
         }},
        {cmd::TEMP_FILES,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             return fileRows(state["temp_files"], "bytes");
         }},
        {cmd::CONTROL_FILES,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             Rows rows{{"NAME", "SIZE"}, {}};
             for (const auto& file : state["control_files"]) {
                 rows.rows.push_back(
                     {field(file["name"]), std::to_string(file["block_size"].asUInt64() * file["blocks"].asUInt64())});
             }
             return rows;
         }},
        {cmd::STANDBY_STATUS,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             Rows rows{{"DB_UNIQUE_NAME", "STATUS"}, {}};
             for (const auto& destination : state["standby_destinations"]) {
                 rows.rows.push_back({field(destination["name"]), field(destination["status"])});
             }
             return rows;
         }},
        {cmd::PDB,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             Rows rows{{"NAME", "GUID", "OPEN_MODE"}, {}};
             for (const auto& pdb : state["pdbs"]) {
                 rows.rows.push_back({field(pdb["name"]), field(pdb["guid"]), field(pdb["open_mode"])});
             }
             return rows;
         }},
        {cmd::PDB_OPEN_MODE,
         [](Json::Value& state, const Binds& binds) {
             requireMounted(state);
             // A container that is not listed gives no rows rather than an error; changing its
             // mode through ALTER_PDB answers ORA-65011 instead.
             Rows rows{{"OPEN_MODE"}, {}};
             for (const auto& pdb : state["pdbs"]) {
                 if (pdb["name"].asString() == bound(binds, 0)) {
                     rows.rows.push_back({field(pdb["open_mode"])});
                 }
             }
             return rows;
         }},
        {cmd::ARCHIVE_LOG_GT_REC_ID,
         [](Json::Value& state, const Binds& binds) {
             requireMounted(state);
             return archivedLogRows(state, binds, true);
         }},
        {cmd::ARCHIVE_LOG_LE_REC_ID,
         [](Json::Value& state, const Binds& binds) {
             requireMounted(state);
             return archivedLogRows(state, binds, false);
         }},
        {cmd::BACKUP_STATUS,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             Rows rows{{"STATUS"}, {}};
             for (const auto& file : state["data_files"]) {
                 rows.rows.push_back({field(file["backup"])});
             }
             return rows;
         }},
        {cmd::BEGIN_BACKUP, [](Json::Value& state, const Binds&) { return backupMode(state, true); }},
        {cmd::END_BACKUP, [](Json::Value& state, const Binds&) { return backupMode(state, false); }},
        {cmd::ARCHIVE_LOG_ALL, [](Json::Value& state, const Binds&) { return archiveLog(state, false); }},
        {cmd::ARCHIVE_LOG_CURRENT, [](Json::Value& state, const Binds&) { return archiveLog(state, true); }},
        {cmd::MOUNT,
         [](Json::Value& state, const Binds&) {
             // Throws unless the instance is merely started, so a refused mount never reads the
             // control file.
             changeStatus(state, "STARTED", "MOUNTED", 1100, "database already mounted");
             mountFromControlFile(state);
             return Rows{};
         }},
        {cmd::OPEN, [](Json::Value& state, const Binds&) { return openDatabase(state, false); }},
        {cmd::OPEN_RESETLOGS, [](Json::Value& state, const Binds&) { return openDatabase(state, true); }},
        {cmd::CLOSE_NORMAL,
         [](Json::Value& state, const Binds&) {
             requireOpen(state);
             return changeStatus(state, "OPEN", "MOUNTED", 1109, "database not open");
         }},
        {cmd::DISMOUNT,
         [](Json::Value& state, const Binds&) {
             // Gives a started instance ORA-01507; without it that case would get the ORA-01106
             // meant for an open database.
             requireMounted(state);
             return changeStatus(state, "MOUNTED", "STARTED", 1106, "database must be closed before dismounting");
         }},
        {cmd::MIN_CHECKPOINT_CHANGE,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             return minCheckpoint(state);
         }},
        {cmd::MIN_REC_ID_AND_STAMP,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             return minRecidAndStamp(state);
         }},
        {cmd::REDO_GROUP,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             return redoGroups(state);
         }},
        {cmd::REDO_LOG_BY_GROUP,
         [](Json::Value& state, const Binds& binds) {
             requireMounted(state);
             Rows rows{{"MEMBER"}, {}};
             for (const auto& group : state["redo_groups"]) {
                 if (std::to_string(group["group"].asUInt64()) == bound(binds, 0)) {
                     for (const auto& member : group["members"]) {
                         rows.rows.push_back({field(member)});
                     }
                 }
             }
             return rows;
         }},
        {cmd::GUARANTEED_POINT,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             Rows rows{{"RPNAME", "PDB", "DBNAME"}, {}};
             for (const auto& point : state["restore_points"]) {
                 // The PDB column is a flag, "1" or "0", and the container's name goes into
                 // DBNAME, which is NULL for a restore point of the whole database. The two drop
                 // statements use the same distinction.
                 const bool ofPdb = !point["pdb"].asString().empty();
                 rows.rows.push_back(
                     {field(point["name"]), ofPdb ? "1" : "0", ofPdb ? field(point["pdb"]) : std::nullopt});
             }
             return rows;
         }},
        {cmd::OFFLINE_TEMPFILE,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             Rows rows{{"NAME", "CREATE_BYTES", "PDB"}, {}};
             // The statement joins V$PDBS: a file of no container is not listed.
             for (const auto& file : state["temp_files"]) {
                 if (file["status"].asString() == "OFFLINE" && file["pdb"].isString()) {
                     rows.rows.push_back({field(file["name"]), field(file["create_bytes"]), field(file["pdb"])});
                 }
             }
             return rows;
         }},
        {cmd::CHECK_DATAFILE,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             Rows rows{{"NAME", "STATUS"}, {}};
             for (const auto& file : state["data_files"]) {
                 const std::string status = file["status"].asString();
                 // Only these three states are reported, so an empty answer means that no data
                 // file needs attention.
                 if (status == "OFFLINE" || status == "RECOVER" || status == "SYSOFF") {
                     rows.rows.push_back({field(file["name"]), status});
                 }
             }
             return rows;
         }},
        {cmd::OPEN_ALL_PDBS,
         [](Json::Value& state, const Binds&) {
             requireOpen(state);
             for (auto& pdb : state["pdbs"]) {
                 pdb["open_mode"] = "READ WRITE";
             }
             return Rows{};
         }},
        {cmd::DISK_AND_DISK_GROUP,
         [](Json::Value& state, const Binds&) {
             // Has no status check, so disks can be listed before a database is mounted. The
             // stable sort keeps the disks of one group in their stored order, and disks without a
             // group come first, with a NULL name.
             std::vector<Json::Value> disks(state["asm_disks"].begin(), state["asm_disks"].end());
             std::stable_sort(disks.begin(), disks.end(), [](const Json::Value& a, const Json::Value& b) {
                 return a["group"].asString() < b["group"].asString();
             });
             Rows rows{{"PATH", "MODE_STATUS", "NAME"}, {}};
             for (const auto& disk : disks) {
                 rows.rows.push_back({field(disk["path"]), field(disk["mode_status"]), field(disk["group"])});
             }
             return rows;
         }},
        {cmd::ASM_DISKGROUP,
         [](Json::Value& state, const Binds&) {
             Rows rows{{"NAME"}, {}};
             for (const auto& group : state["asm_diskgroups"]) {
                 rows.rows.push_back({field(group["name"])});
             }
             return rows;
         }},
        {cmd::RECOVER, accepted},
        {cmd::PIT_RECOVER, [](Json::Value& state, const Binds&) { return startRecovery(state); }},
        {cmd::RECOVER_CACNEL,
         [](Json::Value& state, const Binds&) {
             requireMounted(state);
             // Succeeds even when no recovery is running. resetlogs_needed is left alone, so after
             // a cancelled recovery only an open with RESETLOGS is accepted.
             state["recovering"] = false;
             return Rows{};
         }},
        {cmd::RESTRICTED_SESSION,
         [](Json::Value& state, const Binds&) {
             state["restricted"] = true;
             return Rows{};
         }},
        {cmd::CHECKPOINT, [](Json::Value& state, const Binds&) { return checkpoint(state); }},
        {cmd::SWITCH_REDO, [](Json::Value& state, const Binds&) { return switchLogfile(state); }},
    };
    return statements;
}

// A template turned into the pattern of its statements: each "%s" and "%llu" becomes a group.
std::regex templatePattern(const std::string& text)
{
    std::string pattern;
    for (size_t i = 0; i < text.size(); ++i) {
        // Stands for any text, including none and including line breaks, which a plain dot would
        // not match. The group is greedy: where two follow each other, the first takes as much as
        // the rest of the pattern allows. The extra increment steps over the second character of
        // the placeholder.
        if (text.compare(i, 2, "%s") == 0) {
            pattern += "([\\s\\S]*)";
            ++i;
        } else if (text.compare(i, 4, "%llu") == 0) {
            pattern += "([0-9]+)";
            // Three characters here and one from the loop step over the four of the placeholder.
            i += 3;
        } else if (std::string("\\^$.|?*+()[]{}").find(text[i]) != std::string::npos) {
            // Characters with a meaning in regular expressions are escaped, so GROUP %llu (x)
            // becomes GROUP ([0-9]+) \(x\) and the parentheses match only themselves.
            pattern += std::string("\\") + text[i];
        } else {
            pattern += text[i];
        }
    }
    return std::regex(pattern);
}

// Pairs the pattern of each template with its handler. Order matters, as the first match wins and
// a text placeholder accepts almost anything: keep the more specific form ahead of the shorter
// one, as with ADD_REDO_WITH_PATH before ADD_REDO. Handlers get the captures in the order of the
// placeholders, so moving a placeholder in a template shifts the indexes used here.
const std::vector<std::pair<std::regex, Template>>& templateStatements()
{
    namespace replace = oraclecommand::replace;
    static const std::vector<std::pair<std::regex, Template>> statements = [] {
        const std::vector<std::pair<std::string, Template>> table = {
            {replace::DELETE_ARCHIVE_LOG, deleteArchivedLog},
            {replace::SPFILE_TO_PFILE, writePfile},
            {replace::PFILE_TO_SPFILE, readPfileIntoSpfile},
            {replace::RENAME_FILE,
             [](Json::Value& state, const Captures& args) {
                 requireMounted(state);
                 return renameFile(state, args);
             }},
            {replace::ALTER_PDB,
             [](Json::Value& state, const Captures& args) {
                 for (auto& pdb : state["pdbs"]) {
                     if (pdb["name"].asString() == args[0]) {
                         pdb["open_mode"] = args[1];
                         return Rows{};
                     }
                 }
                 oracleFails(65011, "Pluggable database does not exist.");
             }},
            {replace::SET_CONTROLFILE,
             [](Json::Value& state, const Captures& args) {
                 // Changes the server parameters only. The parameter queries read the separate
                 // parameters member and go on showing the old value.
                 state["spfile_parameters"]["control_files"] = args[0];
                 return Rows{};
             }},
            {replace::DROP_REDO,
             [](Json::Value& state, const Captures& args) { return dropRedoGroup(state, args[0]); }},
            {replace::ADD_REDO_WITH_PATH,
             [](Json::Value& state, const Captures& args) {
                 return addRedoGroup(state, args[0], pathList(args[1]), args[2]);
             }},
            {replace::ADD_REDO,
             [](Json::Value& state, const Captures& args) {
                 return addRedoGroup(state, args[0], Json::Value(Json::arrayValue), args[1]);
             }},
            {replace::FLASHBACK_ON_OFF,
             [](Json::Value& state, const Captures& args) {
                 state["flashback_on"] = args[0] == "ON" ? "YES" : "NO";
                 return Rows{};
             }},
            {replace::DROP_PDB_RESTORE_POINT,
             [](Json::Value& state, const Captures& args) {
                 return eraseWhere(
                     state["restore_points"],
                     [&](const Json::Value& point) {
                         return point["name"].asString() == args[0] && point["pdb"].asString() == args[1];
                     },
                     38780, "Restore point does not exist");
             }},
            {replace::DROP_RESTORE_POINT,
             [](Json::Value& state, const Captures& args) {
                 // Has to come before the removal, which would otherwise drop a point that
                 // flashback still needs.
                 refuseRestorePointInUse(state, args[0]);
                 return eraseWhere(
                     state["restore_points"],
                     [&](const Json::Value& point) {
                         // Limited to points without a container, so one of the same name inside a
                         // PDB is kept.
                         return point["name"].asString() == args[0] && point["pdb"].asString().empty();
                     },
                     38780, "Restore point does not exist");
             }},
            {replace::DROP_TEMPFILE,
             [](Json::Value& state, const Captures& args) {
                 return eraseWhere(
                     state["temp_files"],
                     [&](const Json::Value& file) { return file["name"].asString() == unquoted(args[0]); }, 1516,
                     "nonexistent log file, data file, or temporary file");
             }},
            {replace::ADD_TEMPFILE_WITH_NAME,
             [](Json::Value& state, const Captures& args) { return addTempFile(state, unquoted(args[0]), args[1]); }},
            {replace::ADD_TEMPFILE,
             [](Json::Value& state, const Captures& args) { return addTempFile(state, "", args[0]); }},
            {replace::ALTER_SESSION,
             [](Json::Value& state, const Captures& args) {
                 // Stored with the instance state: the current container query and the owner of
                 // new temporary files follow it until the next change.
                 state["container"] = args[0];
                 return Rows{};
             }},
            {replace::RECOVER_LOG,
             [](Json::Value& state, const Captures& args) { return applyLog(state, unquoted(args[0])); }},
            {replace::PIT_RECOVER_TIME,
             [](Json::Value& state, const Captures& args) {
                 // Only recorded; no handler compares it with the logs. Where the recovery ends is
                 // decided by last_needed_log or a cancel.
                 state["recover_until"] = unquoted(args[0]);
                 return startRecovery(state);
             }},
            {replace::SET_PARAMETER,
             [](Json::Value& state, const Captures& args) {
                 // The value is kept as captured, without removing quotes, and writePfile later
                 // writes it out in the same form.
                 state["spfile_parameters"][args[0]] = args[1];
                 return Rows{};
             }},
            {replace::RESET_PARAMETER,
             [](Json::Value& state, const Captures& args) {
                 // Resetting a parameter that was never set is not an error.
                 state["spfile_parameters"].removeMember(args[0]);
                 return Rows{};
             }},
            {replace::MOUNT_ASM_DG,
             [](Json::Value& state, const Captures& args) {
                 for (const auto& group : state["asm_diskgroups"]) {
                     if (group["name"].asString() == args[0]) {
                         oracleFails(15017, "diskgroup cannot be mounted because it already exists");
                     }
                 }
                 Json::Value group;
                 group["name"] = args[0];
                 state["asm_diskgroups"].append(group);
                 return Rows{};
             }},
            {replace::DISMOUNT_ASM_DG,
             [](Json::Value& state, const Captures& args) {
                 return eraseWhere(
                     state["asm_diskgroups"],
                     [&](const Json::Value& group) { return group["name"].asString() == args[0]; }, 15001,
                     "diskgroup does not exist or is not mounted");
             }},
        };
        std::vector<std::pair<std::regex, Template>> compiled;
        for (const auto& [text, run] : table) {
            // Compiling is done once, inside the initializer of the static, because building this
            // many expressions for each statement would be slow.
            compiled.emplace_back(templatePattern(text), run);
        }
        return compiled;
    }();
    return statements;
}

} // namespace

// Runs one statement against the state and returns its rows, which are empty for commands. The
// exact lookup goes first, so a fixed statement cannot be caught by a template with a wide
// placeholder. Binds reach only the fixed statements; template handlers get their values from the
// text. Text known to neither table gives ORA-00900.
oracleclient::Rows runFakeStatement(Json::Value& state, const std::string& text, const Binds& binds)
{
    const auto& plain = plainStatements();
    if (const auto found = plain.find(text); found != plain.end()) {
        return found->second(state, binds);
    }
    for (const auto& [pattern, run] : templateStatements()) {
        std::smatch match;
        // The whole text has to match, so a statement with anything added before or after the
        // template is not recognised.
        if (std::regex_match(text, match, pattern)) {
            Captures args;
            // Group 0 is the entire statement; starting at 1 makes args[0] the first placeholder.
            for (size_t i = 1; i < match.size(); ++i) {
                args.push_back(match[i].str());
            }
            return run(state, args);
        }
    }
    oracleFails(900, "invalid SQL statement");
}

} // namespace palisor::testing
