#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cli_sandbox.h"
#include "palisor/testing/fake_bin.h"
#include "palisor/testing/file_io.h"
#include "support/stored_credentials.h"
#include "system-db/log_db.h"
#include "system-db/system_db.h"

using cli_test::runCli;
using cli_test::Strings;
using palisor::testing::writeFile;

namespace {

// The order is the one in the archive. Not every system has all of these files, so expectedNames
// takes only those that exist.
const Strings kMachineFiles = {"/sys/devices/virtual/dmi/id/product_uuid", "/etc/machine-id", "/etc/os-release",
                               "/etc/fstab", "/etc/centos-release"};
// The outputs of the diagnostic commands in their order, with the file that "cat" reads for some of them.
const std::vector<std::pair<std::string, std::string>> kOutputs = {
    {"fdisk", ""},
    {"blkid", ""},
    {"lsblk", ""},
    {"uname", ""},
    {"dkms", ""},
    {"modinfo", ""},
    {"df", ""},
    {"free", ""},
    {"ps", ""},
    {"ss", ""},
    {"palisor-agent-cli-s", ""},
    {"palisor-agent-cli-v", ""},
    {"ip", ""},
    {"mount", ""},
    {"zelmsnap-info", "/proc/zelmsnap-info"},
    {"slabinfo", "/proc/slabinfo"},
    {"partitions", "/proc/partitions"},
    {"dmesg", ""},
};
// Every tool but cat, which the stand-ins use themselves: the real one reads the files of /proc.
const Strings kTools = {
    "fdisk", "blkid", "lsblk", "uname",     "dkms", "modinfo", "df", "free", "ps", "ss", "palisor-agent-cli",
    "ip",    "mount", "dmesg", "journalctl"};

// One archive entry, copied out of libarchive's own structures. A directory has regular = false
// and no content.
struct Entry {
    std::string name;
    bool regular;
    int64_t size;
    mode_t perm;
    std::string content;
};

// Reads the whole archive in stored order. A failed open is reported as a test failure but does
// not stop here; the first header read then fails too and the list comes back empty.
std::vector<Entry> readArchive(const std::string& path)
{
    std::vector<Entry> entries;
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    EXPECT_EQ(archive_read_open_filename(reader, path.c_str(), 8192), ARCHIVE_OK) << archive_error_string(reader);
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        // The zip format marks a directory entry by a trailing slash.
        std::string name = archive_entry_pathname(entry);
        // Without the slash a directory compares equal to the plain path in the expected names.
        // The size check keeps a lone "/" from becoming empty.
        if (name.size() > 1 && name.back() == '/') {
            name.pop_back();
        }
        // Everything needed is copied now, because libarchive reuses the entry for the next
        // header.
        Entry read{name, archive_entry_filetype(entry) == AE_IFREG, archive_entry_size(entry),
                   archive_entry_perm(entry), ""};
        char block[8192];
        // archive_read_data gives 0 at the end of the entry and a negative value on failure, and
        // both end the loop. Appending by length keeps zero bytes, which the database copies
        // contain.
        for (la_ssize_t got; (got = archive_read_data(reader, block, sizeof block)) > 0;) {
            read.content.append(block, static_cast<size_t>(got));
        }
        entries.push_back(read);
    }
    archive_read_free(reader);
    return entries;
}

// The names of a directory's entries in listing order.
Strings listing(const std::string& directory)
{
    Strings names;
    DIR* dir = ::opendir(directory.c_str());
    // A directory that cannot be opened gives an empty list, since readdir is not called on a null
    // pointer.
    while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    // Left unsorted on purpose: expectedNames needs the order in which the directory is read,
    // which the export follows. Tests that compare with a fixed list sort it first.
    return names;
}

// Adds each parent directory before the path itself, all without the leading slash: "/etc/fstab"
// gives "etc" and "etc/fstab". Parents are added again on each call, so "etc" stands once before
// every machine file, as in the archive.
void addWithParents(Strings& names, const std::string& path)
{
    // The search starts at 1 to skip the leading slash, which would otherwise give an empty name.
    // In "/etc/fstab" the next slash is at 4, and substr(1, 3) is "etc".
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        names.push_back(path.substr(1, slash - 1));
    }
    names.push_back(path.substr(1));
}

// The machine's system paths as the export meets them, with a planted link among the logs.
void prepareMachine(bool withSystemLog)
{
    writeFile("/etc/Zelmora/agent.conf", "conf");
    writeFile("/var/log/kern.log", "kernel");
    writeFile("/var/log/auth.log", "auth");
    // Only a rotated file is written; it is enough to count as a system log and keep journalctl
    // from being run.
    if (withSystemLog) {
        writeFile("/var/log/syslog.1", "rotated syslog");
    }
    // The link points at a file whose content must not get into the archive, so following it would
    // show up in the entry's content.
    ASSERT_EQ(::symlink("/etc/shadow", "/var/log/dmesg.link"), 0);
    // mkdir makes one level at a time, so "data" has to come before "data/log", and both before
    // the databases.
    ASSERT_EQ(::mkdir("/opt/Zelmora/Palisor/data", 0700), 0);
    ASSERT_EQ(::mkdir("/opt/Zelmora/Palisor/data/log", 0700), 0);
    writeFile("/opt/Zelmora/Palisor/data/log/service.log", "service log");
    ASSERT_EQ(SystemDB::initialize("/opt/Zelmora/Palisor/data/system-db.sqlite"), 0);
    ASSERT_EQ(SystemDB::setValue("connection", "stored"), 0);
    // Closed before the command runs, so the export works on finished database files that this
    // process no longer holds open.
    SystemDB::deinitialize();
    ASSERT_EQ(LogDB::initialize("/opt/Zelmora/Palisor/data/log-db.sqlite"), 0);
    LogDB::deinitialize();
}

// The entry names in the order the export gives them.
Strings expectedNames(bool withSystemLog)
{
    Strings names;
    for (const std::string& file : kMachineFiles) {
        // Tested on the running system, so the expected list fits hosts with and without
        // /etc/centos-release.
        if (::access(file.c_str(), F_OK) == 0) {
            addWithParents(names, file);
        }
    }
    names.insert(names.end(), {"etc", "etc/Zelmora", "etc/Zelmora/agent.conf"});
    addWithParents(names, "/var/lib/systemd/coredump");
    // The log directory has no entry of its own: "var" is followed directly by the files in it.
    names.push_back("var");
    for (const std::string& name : listing("/var/log")) {
        // auth.log is written by prepareMachine but must be missing from the archive.
        if (name != "auth.log") {
            names.push_back("var/log/" + name);
        }
    }
    names.insert(names.end(), {"var", "var/crash"});
    for (const auto& [output, read] : kOutputs) {
        // Outputs without a source file are always expected. The others depend on the host:
        // zelmsnap-info, for example, is there only if its file in /proc can be read.
        if (read.empty() || ::access(read.c_str(), R_OK) == 0) {
            names.push_back(output);
        }
    }
    // The journal takes the place of the system log, so it is expected only when no such log
    // exists.
    if (!withSystemLog) {
        names.push_back("journalctl");
    }
    names.insert(names.end(), {"agent_log", "agent_log/service.log", "system-db.sqlite", "log-db.sqlite"});
    return names;
}

// Adds private mounts of these four directories to the common sandbox; prepareMachine writes into
// the first two and the export reads all of them.
void inExportSandbox(const std::function<void()>& body)
{
    cli_test::inSandbox([&] {
        palisor::testing::runInPrivateMounts({"/etc/Zelmora", "/var/log", "/var/lib/systemd/coredump", "/var/crash"},
                                             body);
    });
}

} // namespace

// Runs the full export twice, with and without a system log, and compares the complete list of
// names, so a missing, additional or moved entry fails. It then checks selected entries and the
// clean-up.
TEST(AgentCliExport, ArchiveOrderAndContent)
{
    for (const bool withSystemLog : {true, false}) {
        SCOPED_TRACE(withSystemLog ? "with a system log" : "without a system log");
        inExportSandbox([&] {
            prepareMachine(withSystemLog);
            const palisor::testing::FakeBin tools(kTools);
            const std::string archive = "/tmp/export.zip";
            const auto run = runCli({"-e", "-f", archive});
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_EQ(run.out, "");

            struct stat status {};
            ASSERT_EQ(::stat(archive.c_str(), &status), 0);
            // The mask leaves just the permission bits, without the file type that st_mode also
            // holds.
            EXPECT_EQ(status.st_mode & 0777, 0600u) << "it holds the system database";
            const std::vector<Entry> entries = readArchive(archive);
            Strings names;
            for (const Entry& entry : entries) {
                names.push_back(entry.name);
            }
            EXPECT_EQ(names, expectedNames(withSystemLog));
            for (const Entry& entry : entries) {
                if (entry.name == "var/log/dmesg.link") {
                    EXPECT_FALSE(entry.regular) << "a link is a directory entry";
                    EXPECT_EQ(entry.content, "") << "never its target";
                } else if (entry.name == "var/log/kern.log") {
                    EXPECT_TRUE(entry.regular);
                    EXPECT_EQ(entry.perm, 0644u);
                    EXPECT_EQ(entry.content, "kernel");
                } else if (entry.name == "system-db.sqlite") {
                    // Every SQLite 3 file begins with this text, so the entry is a real database
                    // file and not an empty placeholder.
                    EXPECT_EQ(entry.content.rfind("SQLite format 3", 0), 0u) << "a copy of the database";
                } else if (entry.name == "var/crash") {
                    EXPECT_FALSE(entry.regular);
                }
            }
            for (const auto& [output, read] : kOutputs) {
                // The command outputs are written next to the program before they are archived;
                // none may remain there.
                EXPECT_NE(::access(("/opt/Zelmora/Palisor/" + output).c_str(), F_OK), 0) << output << " removed";
            }
            Strings data = listing("/opt/Zelmora/Palisor/data");
            std::sort(data.begin(), data.end());
            // The exact list also rules out additional files next to the databases.
            EXPECT_EQ(data, (Strings{"log", "log-db.sqlite", "system-db.sqlite"}))
                << "the database copies went with the export";
            const Strings calls = tools.calls();
            // The complete command line is compared, so a changed time range fails as well as a
            // call that should not happen.
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "journalctl --since 30 days ago"), withSystemLog ? 0 : 1);
        });
    }
}

// A failing diagnostic tool costs only its own entry, while an output path that cannot be used
// ends the command with status 255.
TEST(AgentCliExport, FailedCommandsAndOutputPaths)
{
    inExportSandbox([&] {
        prepareMachine(true);
        palisor::testing::FakeBin tools(kTools);
        // Makes one tool fail; df keeps working and serves as the control below.
        tools.answer("dkms", 3);
        // Without -f the archive goes to the current directory, so that has to be a known place to
        // find it in.
        ASSERT_EQ(::chdir("/tmp"), 0);
        const auto run = runCli({"--export-log"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const Strings archives = listing("/tmp");
        // Only the start of the default name is fixed for this test; the rest is left open.
        const auto made = std::find_if(archives.begin(), archives.end(),
                                       [](const std::string& name) { return name.rfind("krn_debuglog_", 0) == 0; });
        // Must stop the test, because the iterator is dereferenced right after.
        ASSERT_NE(made, archives.end()) << "the default name in the current directory";
        Strings names;
        for (const Entry& entry : readArchive("/tmp/" + *made)) {
            names.push_back(entry.name);
        }
        EXPECT_EQ(std::count(names.begin(), names.end(), "dkms"), 0) << "a failed command is left out";
        EXPECT_EQ(std::count(names.begin(), names.end(), "df"), 1);

        // The first two paths are turned down by checks with their own messages. The third passes
        // them, since /proc exists and the file does not, and fails only when the zip is opened.
        const struct {
            std::string path;
            std::string out;
        } refused[] = {
            {"/tmp/" + *made, "Error: invalid input: existed file or directory\n"},
            {"/tmp/missing/x.zip", "Error: invalid input: parent directory must be existed\n"},
            {"/proc/export.zip", "fail to fopen zip file\n"},
        };
        for (const auto& entry : refused) {
            const auto failed = runCli({"-e", "-f", entry.path});
            EXPECT_EQ(failed.status, 255) << entry.path;
            EXPECT_EQ(failed.out, entry.out) << entry.path;
            // What the diagnostic commands said on standard error comes before.
            EXPECT_TRUE(failed.err.ends_with("Unknown error. Contact Zelmora Technical Support.\n")) << failed.err;
        }
        EXPECT_NE(::access("/opt/Zelmora/Palisor/df", F_OK), 0) << "outputs removed after a failed archive too";
        EXPECT_EQ(runCli({"-e", "-f", "relative.zip"}).status, 0) << "a bare name is checked against '.'";
    });
}

// The archive goes to support and carries the machine id as well: its database copy must hold no credential that
// key opens.
TEST(AgentCliExport, TheArchiveGivesAwayNoStoredCredential)
{
    // Looks for credentials in the archived copy with the same helper that finds them in the live
    // database, so an empty result means they were removed and not that the search missed them.
    inExportSandbox([&] {
        prepareMachine(true);
        const std::string database = "/opt/Zelmora/Palisor/data/system-db.sqlite";
        service_test::storeEveryCredential(database);
        // Taken before the export, to prove afterwards that the clean-up touched the copy and not
        // the original.
        const std::set<std::string> stored = service_test::credentialsIn(database);
        // Guards the later checks: with nothing stored, an archive without credentials would prove
        // nothing.
        ASSERT_EQ(stored.size(), 5u) << "every credential is stored, and opens with the host's key";
        const palisor::testing::FakeBin tools(kTools);
        const auto run = runCli({"-e", "-f", "/tmp/export.zip"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        size_t copies = 0;
        for (const Entry& entry : readArchive("/tmp/export.zip")) {
            if (entry.name == "system-db.sqlite") {
                // The helper needs a database file, so the entry's bytes are written to disk
                // first.
                writeFile("/tmp/archived-system-db.sqlite", entry.content);
                EXPECT_EQ(service_test::credentialsIn("/tmp/archived-system-db.sqlite"), std::set<std::string>{});
                ++copies;
            }
        }
        // Without this count the test would pass if the archive had no database at all, because
        // the check inside the loop would never run.
        EXPECT_EQ(copies, 1u);
        EXPECT_EQ(service_test::credentialsIn(database), stored) << "the live database keeps them";
        Strings data = listing("/opt/Zelmora/Palisor/data");
        std::sort(data.begin(), data.end());
        EXPECT_EQ(data, (Strings{"log", "log-db.sqlite", "system-db.sqlite"})) << "no copy is left behind";
    });
}
