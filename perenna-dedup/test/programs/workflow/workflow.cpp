// Stand-in for the action program, driven by its first argument:
//   progress <code>  greet, wait for the start command, count 100 jobs as stage 3 (publishing each
//                    one), echo standard input up to a '.', exit with <code>
//   exit <code>      greet, wait for the start command, exit with <code>
//   sleep            greet, wait for the start command, then wait for a signal
//   signal <signum>  greet, wait for the start command, end by that signal
//   wrongkey         greet with a key nobody expects, then wait for standard input to close
//   nogreeting       exit with 0 before greeting
//   noprogress       greet as "Unlink" with time 0 (no progress record), wait for the start command
// A start command that never comes (standard input closed) ends the program with code 2.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvik/os/fs_util.h"
#include "orvik/utility"
#include "workflow/handler_action.h"

namespace {

constexpr int UnknownMode = 1;
constexpr int NoStartCommand = 2;
constexpr uint64_t ProgressJobs = 100;
constexpr uint32_t ProgressStage = 3;
constexpr char EndOfEcho = '.';

void waitForStart()
{
    char command[DedupEngine::ACT_CMD_LENGTH];
    const size_t got = orvik::os::readAdv(STDIN_FILENO, command, sizeof command);
    if (got != sizeof command || std::memcmp(command, DedupEngine::ACT_CMD_RUN, sizeof command) != 0) {
        std::_Exit(NoStartCommand);
    }
}

void greetWithoutProgress(const std::string& key)
{
    const int64_t noTime = 0;
    orvik::os::writeAdv(STDOUT_FILENO, key.data(), key.size());
    orvik::os::writeAdv(STDOUT_FILENO, &noTime, sizeof noTime);
}

int runProgress(int exitCode)
{
    DedupEngine::ProgStack progress = DedupEngine::connectHandler(DedupEngine::Action::Unlink);
    waitForStart();
    progress.begin(ProgressStage, ProgressJobs, 1);
    for (uint64_t job = 0; job < ProgressJobs; ++job) {
        orvik::msleep(1);
        progress.step();
    }
    progress.end(false);
    char byte = 0;
    while (orvik::os::readAdv(STDIN_FILENO, &byte, 1) == 1 && byte != EndOfEcho) {
        orvik::os::writeAdv(STDOUT_FILENO, &byte, 1);
    }
    return exitCode;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    const int value = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "progress") {
        return runProgress(value);
    }
    if (mode == "nogreeting") {
        return 0;
    }
    if (mode == "wrongkey") {
        greetWithoutProgress("Wrong!");
        char byte = 0;
        while (orvik::os::readAdv(STDIN_FILENO, &byte, 1) == 1) {
        }
        return 0;
    }
    if (mode == "noprogress") {
        greetWithoutProgress(DedupEngine::getActionKey(DedupEngine::Action::Unlink));
        waitForStart();
        return 0;
    }
    const DedupEngine::ProgStack progress = DedupEngine::connectHandler(DedupEngine::Action::Unlink);
    waitForStart();
    if (mode == "exit") {
        return value;
    }
    if (mode == "signal") {
        // The default action, even where a runtime (a sanitizer) installed its own crash handler.
        ::signal(value, SIG_DFL);
        ::raise(value);
    }
    if (mode != "sleep" && mode != "signal") {
        return UnknownMode;
    }
    for (;;) {
        ::pause();
    }
}
