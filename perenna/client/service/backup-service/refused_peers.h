// The refusals of the command socket, which any local user can connect to, in the service log and in syslog: the first
// refusal of a user id in each second is written, the rest of that second only as one count, so that a flood of
// connections cannot rotate the earlier lines out of the logs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>

class RefusedPeers {
public:
    // Whole seconds on a clock that never goes back.
    using Clock = std::function<int64_t()>;

    explicit RefusedPeers(Clock now = steadySeconds);

    // A connection of process `pid` of `uid` was refused.
    void refused(uid_t uid, pid_t pid);
    // Writes the counts of the seconds that have ended.
    void flush();

    static int64_t steadySeconds();

private:
    struct Second {
        int64_t second = 0;
        uint64_t leftOut = 0;
    };

    void flushBefore(int64_t now);

    Clock _now;
    std::map<uid_t, Second> _peers;
};
