// The loop devices of the fake snapshot driver's live snapshots, held by the process of the installed copy
// (palisor::testing::FakeSnapshotDriver) rather than by the short-lived process that takes a snapshot: a snapshot's
// device outlives that process, and detaches itself once released or once the keeper's process ends, whatever ends
// it. The plug-in asks the keeper over a Unix socket beside the library, one request per connection.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "palisor/testing/loop_device.h"

namespace fake_snapshot_driver {

// Serves the socket in `directory` on a thread of its own until it goes away, releasing every device it holds then.
class LoopKeeper {
public:
    // Throws std::runtime_error when the socket cannot be set up.
    explicit LoopKeeper(const std::string& directory);
    ~LoopKeeper();
    LoopKeeper(const LoopKeeper&) = delete;
    LoopKeeper& operator=(const LoopKeeper&) = delete;

private:
    void serve();
    void answer(int connection);
    std::string handle(const std::string& request);

    std::string _socketPath;
    int _socket = -1;
    int _stopPipe[2] = {-1, -1};
    // By device path; only the serving thread touches it until it has been joined.
    std::map<std::string, std::unique_ptr<palisor::testing::LoopDevice>> _held;
    // Set by the serving thread once it is about to wait for its first request.
    std::promise<void> _waiting;
    std::thread _thread;
};

// The plug-in's requests to the keeper of `directory`; each throws std::runtime_error when the keeper cannot be
// reached or fails. Where no keeper serves the directory (the demo, which runs no test program), the device stays
// attached until released, and what a killed run leaves the demo detaches itself.
// A read-only loop device over `image`, whose node is made where this process's /dev lacks it:
std::string attachKept(const std::string& directory, const std::string& image, palisor::testing::LoopReads reads);
// The device is released; it detaches once nothing else holds it.
void releaseKept(const std::string& directory, const std::string& loop);

} // namespace fake_snapshot_driver
