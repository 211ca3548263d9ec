/*
 * Collects diagnostic material and packs it into one zip. The collect methods append pairs of
 * source path and archive name to _sources, leaving out what is missing or fails, and
 * createArchive then writes whatever the list holds. collectDirectories must precede
 * collectCommandOutputs, because its finding decides whether the journal is exported. Command
 * outputs and database copies are temporary files that have to survive until the archive is
 * written.
 */
#include "export/export_log_collector.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <exception>

#include "agent-backup-utils/utils/paths.h"
#include "export/path_traverser.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_temp_folder.h"
#include "perenna-backup-service/system-db/database_copy.h"
#include "perenna-backup-service/system-db/secret_blanking.h"
#include "perenna-client/file-op.h"

namespace {

constexpr mode_t kArchiveMode = 0600;

// `command` is a shell line; `output` names both its file in the install folder and its entry at
// the top of the archive.
struct DiagnosticCommand {
    std::string command;
    std::string output;
};

const std::vector<std::string> kMachineFiles = {
    "/sys/devices/virtual/dmi/id/product_uuid",
    "/etc/machine-id",
    "/etc/os-release",
    "/etc/fstab",
    "/etc/centos-release",
};
const std::vector<std::string> kDirectories = {"/etc/Zelmora", "/var/lib/systemd/coredump", "/var/log", "/var/crash"};
const std::string kSystemLogDirectory = "/var/log";
const std::vector<std::string> kSystemLogNames = {"syslog", "messages", "dmesg", "kern.log"};
// Narrower than the list above: "/kern.log.1" is packed but does not count as a system log, so the
// journal is still exported, while "/syslog.1" is packed and counts.
const std::vector<std::string> kSystemLogs = {"syslog", "messages"};
const std::string kSystemDatabase = "system-db.sqlite";
const std::vector<std::string> kDatabases = {kSystemDatabase, "log-db.sqlite"};

// Process-wide: the journal's entry, once added, stays.
std::vector<DiagnosticCommand>& commands()
{
    static std::vector<DiagnosticCommand> list = {
        {"fdisk -l", "fdisk"},
        {"blkid", "blkid"},
        {"lsblk", "lsblk"},
        {"uname -a", "uname"},
        {"dkms status", "dkms"},
        {"modinfo zelmsnap", "modinfo"},
        {"df -Th", "df"},
        {"free -h", "free"},
        {"ps aux", "ps"},
        {"ss -pe", "ss"},
        {"palisor-agent-cli -s", "palisor-agent-cli-s"},
        {"palisor-agent-cli -v", "palisor-agent-cli-v"},
        {"ip addr", "ip"},
        {"mount", "mount"},
        {"cat /proc/zelmsnap-info", "zelmsnap-info"},
        {"cat /proc/slabinfo", "slabinfo"},
        {"cat /proc/partitions", "partitions"},
        {"dmesg -T", "dmesg"},
    };
    return list;
}

std::string installDir()
{
    return agentbackuputils::Paths::getInstance().getAppFolderPath();
}

std::string dataDir()
{
    return agentbackuputils::Paths::getInstance().getWorkingSpacePath();
}

std::string outputFile(const DiagnosticCommand& command)
{
    return installDir() + "/" + command.output;
}

// The relative paths of a walk from `root`; false when the walk failed.
bool walk(const std::string& root, std::vector<std::string>& paths)
{
    PathTraverser traverser;
    traverser.setRoot(root);
    traverser.setResultList(&paths);
    return traverser.traverse() == 0;
}

} // namespace

// Matches plain substrings anywhere in the text, so rotated names such as "syslog.2.gz" match too;
// an empty list matches nothing.
bool containsAny(const std::string& text, const std::vector<std::string>& words)
{
    for (const std::string& word : words) {
        if (text.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Constructor and destructor are defined here because the header just forward-declares
// ScopedTempFolder, and destroying the unique_ptr needs the complete type.
ExportLogCollector::ExportLogCollector() = default;
ExportLogCollector::~ExportLogCollector() = default;

void ExportLogCollector::addParents(const std::string& path)
{
    // Takes an absolute path; the search starts behind its leading slash.
    // "/var/lib/systemd/coredump" adds "/var", "/var/lib" and "/var/lib/systemd", stored without
    // the first slash, but not the path itself. Parents shared by several paths are added again
    // each time.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        _sources.emplace_back(parent, parent.substr(1));
    }
}

void ExportLogCollector::addWithParents(const std::string& path)
{
    addParents(path);
    _sources.emplace_back(path, path.substr(1));
}

void ExportLogCollector::collectFiles()
{
    for (const std::string& file : kMachineFiles) {
        if (FSExists(file)) {
            addWithParents(file);
        }
    }
}

void ExportLogCollector::collectDirectories(bool& systemLogFound)
{
    for (const std::string& directory : kDirectories) {
        if (!FSExists(directory)) {
            continue;
        }
        addParents(directory);
        std::vector<std::string> paths;
        if (!walk(directory, paths)) {
            return;
        }
        const bool systemLogs = directory == kSystemLogDirectory;
        for (const std::string& relative : paths) {
            // Under /var/log just the named logs are taken; the other directories go in with
            // everything the walk returned.
            if (systemLogs) {
                if (!containsAny(relative, kSystemLogNames)) {
                    continue;
                }
                systemLogFound = systemLogFound || containsAny(relative, kSystemLogs);
            }
            // Joined without a separator: the walk's paths have to bring their own leading slash.
            const std::string source = directory + relative;
            _sources.emplace_back(source, source.substr(1));
        }
    }
}

void ExportLogCollector::collectCommandOutputs(bool systemLogFound)
{
    if (!systemLogFound) {
        // Added to the shared list, not to a local one, so that removeCommandOutputs finds its
        // file as well.
        commands().push_back({"journalctl --since \"30 days ago\"", "journalctl"});
    }
    for (const DiagnosticCommand& command : commands()) {
        const std::string file = outputFile(command);
        // The shell creates the output file before the command starts, so a failed command leaves
        // one too; that is why removal goes through the whole list. Standard error is not
        // captured.
        const std::string line = command.command + " > " + file;
        const int status = std::system(line.c_str());
        // Takes the output just after a normal exit with 0. A missing tool, for which the shell
        // exits with 127, or a command killed by a signal adds no entry.
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            _sources.emplace_back(file, command.output);
        }
    }
}

void ExportLogCollector::collectAgentLogs()
{
    const std::string directory = dataDir() + "/log";
    if (!FSExists(directory)) {
        return;
    }
    std::vector<std::string> paths;
    if (!walk(directory, paths)) {
        return;
    }
    for (const std::string& relative : paths) {
        // A relative path "/a.log" is stored as "agent_log/a.log".
        _sources.emplace_back(directory + relative, "agent_log" + relative);
    }
}

void ExportLogCollector::collectDatabases()
{
    for (const std::string& name : kDatabases) {
        const std::string database = dataDir() + "/" + name;
        if (!FSExists(database)) {
            continue;
        }
        // A live database is packed from a consistent copy, in a 0700 folder beside it.
        try {
            // Made for the first database found and kept as a member, because the copies are read
            // later, when the archive is written.
            if (!_copies) {
                _copies = std::make_unique<orvik::ScopedTempFolder>(orvik::Path(dataDir() + "/.export-log"));
            }
        } catch (const std::exception& e) {
            ORVIK_LOG_ERROR("no folder for the database copies: %s", e.what());
            // Without the folder the databases are left out, and the rest of the archive is still
            // made.
            return;
        }
        const std::string copy = _copies->getPath().str() + "/" + name;
        // The system database's copy goes without its secrets, as to every archive for support.
        if (copyDatabase(database, copy) && (name != kSystemDatabase || blankSystemDatabaseCopy(copy))) {
            _sources.emplace_back(copy, name);
        }
    }
}

int ExportLogCollector::removeCommandOutputs()
{
    int result = 0;
    for (const DiagnosticCommand& command : commands()) {
        const int removed = FSRemove(outputFile(command));
        // Goes on after a failure so that the remaining files are still tried, but keeps the first
        // failure's result.
        if (removed != 0 && result == 0) {
            result = removed;
        }
    }
    return result;
}

int ExportLogCollector::createArchive(const std::string& outputPath, std::string& message)
{
    bool systemLogFound = false;
    collectFiles();
    collectDirectories(systemLogFound);
    collectCommandOutputs(systemLogFound);
    collectAgentLogs();
    collectDatabases();

    int result = -1;
    // A new file only, never through a link: the archive holds the system database.
    const int fd = ::open(outputPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kArchiveMode);
    // On success the stream owns the descriptor and fclose closes both; just when fdopen fails
    // does the descriptor have to be closed by hand.
    FILE* file = fd >= 0 ? ::fdopen(fd, "w+") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        message = "fail to fopen zip file\n";
    } else {
        const int written = writeZipArchive(file, _sources);
        // The last buffered bytes reach the file here.
        const bool closed = std::fclose(file) == 0;
        if (written != 0 || !closed) {
            message = "fail to create zip file (zip-creator)\n";
        } else if (!FSExists(outputPath)) {
            message = "fail to create zip file (file non-existed)\n";
        } else {
            result = 0;
        }
    }
    // Has to follow the writing, since _sources names these files. It also runs when the archive
    // failed, and its own result does not affect the export's.
    removeCommandOutputs();
    return result;
}
