// What support needs to diagnose an agent, gathered into one zip: machine identity and configuration files,
// system directories and logs, the output of diagnostic commands, the agent's logs and its two databases.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "export/zip-creator.h"

namespace orvik {
class ScopedTempFolder;
}

class ExportLogCollector {
public:
    ExportLogCollector();
    ~ExportLogCollector();
    ExportLogCollector(const ExportLogCollector&) = delete;
    ExportLogCollector& operator=(const ExportLogCollector&) = delete;

    // Builds the list, writes the archive to `outputPath` (a new file of mode 0600: it holds the system database)
    // and removes the command outputs; 0, or -1 with `message` set.
    int createArchive(const std::string& outputPath, std::string& message);

    void collectFiles();
    // Stops at the first directory whose walk fails. Sets `systemLogFound` when /var/log holds a system log.
    void collectDirectories(bool& systemLogFound);
    void collectCommandOutputs(bool systemLogFound);
    void collectAgentLogs();
    void collectDatabases();
    // Removes the output file of every command, run or not; 0, or the first failure.
    int removeCommandOutputs();

    const std::vector<ArchiveSource>& sources() const { return _sources; }

private:
    void addWithParents(const std::string& path);
    void addParents(const std::string& path);

    std::vector<ArchiveSource> _sources;
    // The online-backup copies of the databases, gone with the collector.
    std::unique_ptr<orvik::ScopedTempFolder> _copies;
};

// `text` contains one of `words`.
bool containsAny(const std::string& text, const std::vector<std::string>& words);
