// Long repository actions run in a separate program, the action process "workflow", which lies
// beside the calling executable. Handler is the caller's side: it starts the program with a pipe to
// its standard input and one from its standard output, checks the program's greeting (the action
// key and the time that names its progress record), tells it to start, follows its progress,
// cancels it, and turns its exit code into an exception. connectHandler is the program's side of
// the greeting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "orvik/path.h"
#include "zelmdedup-engine/workflow/progress.h"

namespace DedupEngine {

enum class Action : int {
    None = 0,
    Unlink = 1,
    IntegrityCheck = 2,
};

// The action process's exit codes; any value above 13 counts as a failure of unknown kind.
enum class ExitStatus : uint8_t {
    Success = 0,
    Unknown = 1,
    Canceled = 2,
    NoPerm = 3,
    NoSpace = 4,
    NoQuota = 5,
    DataCorrupt = 6,
    NotSupportOlderVersion = 7,
    NotSupportNewerVersion = 8,
    ServerBusy = 9,
    ServerBusyWrite = 10,
    ServerBusyUnlink = 11,
    ServerBusyUpgrade = 12,
    ServerBusyIntegrityCheck = 13,
};

inline constexpr const char* ACTION_BIN_NAME = "workflow";
inline constexpr size_t ACT_CMD_LENGTH = 4;
// Sent without a terminator.
inline constexpr char ACT_CMD_RUN[ACT_CMD_LENGTH] = {'R', 'u', 'n', '!'};

// Names the progress record of one action process: "<pid>-<time>.prog".
std::string make_prog_key(uint32_t pid, uint64_t time);
// "Unlink", "IntegrityCheck", or empty for any other action.
std::string getActionKey(Action act);
// Run by the action process before anything else: creates its progress record and writes the
// greeting to standard output. The returned level covers the whole range of the record.
ProgStack connectHandler(Action act);

class Handler {
public:
    // Starts the program with `args` and this process's environment and checks its greeting
    // against connKey. The program then waits for launch().
    Handler(const orvik::Path& binPath, const std::vector<std::string>& args, const std::string& connKey);
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    virtual ~Handler();

    // "workflow" in the directory of the running executable.
    static orvik::Path getActionExePath();

    void launch();
    void pipeWrite(const char* stBuf, size_t cbBuf) const;
    // Reads until cbBuf bytes arrived or the program closed its output; returns the count.
    size_t pipeRead(char* stBuf, size_t cbBuf) const;
    // (alive, stage, percentage); the last values read when the record has none fresh.
    std::tuple<bool, uint32_t, float> getProgress() const;
    // Terminates the program (SIGTERM, then SIGKILL when it does not end in time).
    void cancel() const;
    // Unknown until the program has ended.
    ExitStatus getExitStatus() const;
    // Returns for Success; otherwise throws the exception class of the exit status, with the
    // program's command line as the message.
    void checkExitStatus() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace DedupEngine
