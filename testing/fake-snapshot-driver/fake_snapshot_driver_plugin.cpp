// Stand-in for the snapshot driver plug-in; see palisor/testing/fake_snapshot_driver.h.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_snapshots.h"

namespace {

// Asks the dynamic linker which file holds this very function, so the state and call files are
// found beside the plug-in whatever the working directory is. A path without a slash gives the
// current directory.
std::string ownDirectory()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ownDirectory), &info) == 0 || !info.dli_fname) {
        return ".";
    }
    const std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Read afresh for each lookup, so a test can change the answers between calls. The line is split
// at its first equals sign: a=b=c stores b=c under a. Lines without one are skipped, a repeated
// key keeps its last value, and a missing file gives an empty map.
std::map<std::string, std::string> readState()
{
    std::map<std::string, std::string> state;
    std::ifstream in(ownDirectory() + "/fake-snapshot-driver.state");
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            state[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return state;
}

std::string value(const std::string& key, const std::string& fallback = "")
{
    const auto state = readState();
    const auto found = state.find(key);
    return found == state.end() ? fallback : found->second;
}

// Records the call and returns the configured result of the entry point.
int call(const std::string& entry, const std::vector<std::string>& args = {})
{
    // Appending keeps the earlier calls, one line each with the arguments after the entry point's
    // name, in call order.
    std::ofstream calls(ownDirectory() + "/fake-snapshot-driver.calls", std::ios::app);
    calls << entry;
    for (const auto& arg : args) {
        calls << ' ' << arg;
    }
    calls << '\n';
    return std::stoi(value(entry, "0"));
}

// Chooses between the two ways of answering: canned values from the state file, or real work by
// LiveSnapshots.
bool live()
{
    return value("mode") == "live";
}

// Made anew over the same directory for each use; no entry point keeps one between calls.
fake_snapshot_driver::LiveSnapshots liveSnapshots()
{
    return fake_snapshot_driver::LiveSnapshots(ownDirectory());
}

// A live entry point's forced result: `<entry>@<argument>`, else `<entry>`; 0 when neither is set.
int forced(const std::string& entry, const std::string& argument)
{
    const auto state = readState();
    // The first key present wins, even with the value 0: given startSnapshot=5 and
    // startSnapshot@/dev/sdb1=0, only /dev/sdb1 gets through.
    for (const auto& key : {entry + "@" + argument, entry}) {
        if (const auto found = state.find(key); found != state.end()) {
            return std::stoi(found->second);
        }
    }
    return 0;
}

// Two digits make one byte: 0aff gives 0x0a and 0xff. An odd last digit is dropped, and an empty
// string gives no bytes.
std::vector<char> fromHex(const std::string& hex)
{
    std::vector<char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int initLib()
{
    return call("initLib");
}

__attribute__((visibility("default"))) int releaseLib()
{
    return call("releaseLib");
}

__attribute__((visibility("default"))) int startSnapshot(const std::string& bdev, std::string& snapshot_id)
{
    if (live()) {
        // Its result is ignored because forced() below can decide per device. The call is on
        // record before the delay starts, so a test can tell from the file that the caller is
        // inside.
        call("startSnapshot", {bdev});
        // Holds the caller inside the entry point, e.g. while a test signals it.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value("start_delay_ms", "0"))));
        const int result = forced("startSnapshot", bdev);
        // A forced failure returns before any snapshot is started and leaves `snapshot_id` as it
        // was.
        return result != 0 ? result : liveSnapshots().start(bdev, snapshot_id, value("frozen_marker", ""));
    }
    const int result = call("startSnapshot", {bdev});
    if (result == 0) {
        snapshot_id = value("snapshot_id");
    }
    return result;
}

__attribute__((visibility("default"))) int doneSnapshot(const std::string& snapshot_id)
{
    // A configured failure wins in both modes, so the live snapshot is not touched then.
    const int result = call("doneSnapshot", {snapshot_id});
    return result != 0 || !live() ? result : liveSnapshots().done(snapshot_id);
}

__attribute__((visibility("default"))) int deleteSnapshot(const std::string& snapshot_id)
{
    const int result = call("deleteSnapshot", {snapshot_id});
    return result != 0 || !live() ? result : liveSnapshots().remove(snapshot_id);
}

__attribute__((visibility("default"))) int getChangedBitmap(const std::string& from, const std::string& to,
                                                            std::vector<char>& bitmap, uint64_t& block_size)
{
    const int result = call("getChangedBitmap", {from, to});
    // Live mode computes the bitmap and block size itself; the keys `bitmap` and `block_size`
    // count only in the canned mode.
    if (result == 0 && live()) {
        return liveSnapshots().changedBitmap(from, to, bitmap, block_size);
    }
    if (result == 0) {
        bitmap = fromHex(value("bitmap"));
        block_size = std::stoull(value("block_size", "65536"));
    }
    return result;
}

__attribute__((visibility("default"))) int getSnapshotStatus(const std::string& snapshot_device, int& error)
{
    int result = call("getSnapshotStatus", {snapshot_device});
    // In live mode a device that is not one of the live snapshots fails the query with -1, and
    // `error` stays unset.
    if (result == 0 && live() && !liveSnapshots().ownsDevice(snapshot_device)) {
        result = -1;
    }
    if (result == 0) {
        // The snapshot's own error is apart from the query's result: with snapshot_error=5 the
        // call still returns 0. This key is read in live mode too.
        error = std::stoi(value("snapshot_error", "0"));
    }
    return result;
}

__attribute__((visibility("default"))) int getSnapshotDevice(const std::string& snapshot_id,
                                                             std::string& snapshot_device)
{
    const int result = call("getSnapshotDevice", {snapshot_id});
    if (result == 0 && live()) {
        return liveSnapshots().device(snapshot_id, snapshot_device);
    }
    if (result == 0) {
        snapshot_device = value("snapshot_device");
    }
    return result;
}

__attribute__((visibility("default"))) int getSnapshotMetaFile(const std::string& bdev, std::vector<std::string>& files)
{
    const int result = call("getSnapshotMetaFile", {bdev});
    if (result == 0) {
        // Live mode keeps a list per device, under meta_files@/dev/sdb1 for instance. Empty items
        // are skipped, so a,,b adds two paths, and they are appended to what `files` already
        // holds.
        std::istringstream list(live() ? value("meta_files@" + bdev) : value("meta_files"));
        for (std::string path; std::getline(list, path, ',');) {
            if (!path.empty()) {
                files.push_back(path);
            }
        }
    }
    return result;
}

__attribute__((visibility("default"))) int shouldStopSnapshotAndKeepCBT(const std::string& snapshot_device,
                                                                        bool& is_cancelled)
{
    int result = call("shouldStopSnapshotAndKeepCBT", {snapshot_device});
    if (result == 0 && live() && !liveSnapshots().ownsDevice(snapshot_device)) {
        result = -1;
    }
    if (result == 0) {
        // Only the exact text 1 asks for a stop; a missing key or another value gives false.
        is_cancelled = value("keep_cbt", "0") == "1";
    }
    return result;
}

} // extern "C"
