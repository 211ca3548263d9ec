/*
 * Exports the diagnostic archive to a path given by option or built from the local time. run
 * settles the path first, then hands it to ExportLogCollector and prints the message of a failure.
 */
#include <libgen.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "command/command.h"
#include "export/export_log_collector.h"
#include "output/cli_output.h"
#include "perenna-client/file-op.h"

int ExportLogCommand::checkOutputPath(const std::string& path)
{
    CliOutput& output = CliOutput::instance();
    // Tells the user early, before the slow collecting; createArchive's exclusive open still
    // enforces it.
    if (FSExists(path)) {
        output.print("Error: invalid input: existed file or directory\n");
        return -1;
    }
    // dirname may write into its argument, so it gets a copy. For "logs/a.zip" it yields "logs",
    // for "a.zip" it yields ".", the current directory.
    const std::unique_ptr<char, decltype(&std::free)> copy(::strdup(path.c_str()), &std::free);
    if (!copy) {
        output.print("Error: strdup fail\n");
        return -1;
    }
    if (!FSExists(::dirname(copy.get()))) {
        output.print("Error: invalid input: parent directory must be existed\n");
        return -1;
    }
    return 0;
}

std::string ExportLogCommand::defaultOutputPath()
{
    const time_t now = std::time(nullptr);
    struct tm local {};
    char stamp[32] = {};
    if (now == static_cast<time_t>(-1) || ::localtime_r(&now, &local) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local) == 0) {
        // An empty path makes the open in createArchive fail, so a clock or format failure ends as
        // an error there.
        return {};
    }
    return std::string("./krn_debuglog_") + stamp + ".zip";
}

int ExportLogCommand::run()
{
    std::string path;
    if (isSet("output-file")) {
        path = value("output-file");
        if (checkOutputPath(path) != 0) {
            return -1;
        }
    } else {
        path = defaultOutputPath();
    }
    ExportLogCollector collector;
    std::string message;
    if (collector.createArchive(path, message) != 0) {
        CliOutput::instance().print("%s", message.c_str());
        return -1;
    }
    return 0;
}
