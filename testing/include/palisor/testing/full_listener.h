// A Unix stream listener that takes no connection and whose queue of them is full, as a peer stopped or stuck in the
// kernel leaves it once earlier clients gave up on it: a further connect waits for room.
#pragma once

#include <string>

namespace palisor::testing {

class FullListener {
public:
    // Listens at `path` with a queue of one connection, which it fills itself; throws when a further connect would
    // not wait.
    explicit FullListener(const std::string& path);
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    // Takes one connection, which makes room for one more.
    void accept();

private:
    int _listener = -1;
    int _queued = -1;
};

} // namespace palisor::testing
