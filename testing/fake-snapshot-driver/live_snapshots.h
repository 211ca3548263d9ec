#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Live mode of the fake snapshot driver plug-in: real frozen copies of block devices.
namespace fake_snapshot_driver {

struct LiveSnapshot {
    std::string id;
    std::string bdev;
    std::string base;
    // Held by the installed copy's loop keeper (loop_keeper.h); empty once done.
    std::string loop;
    bool done = false;
};

// The snapshots of the live mode, kept in "fake-snapshot-driver.live" beside the library so that
// every process loading it sees them; images under "images/".
class LiveSnapshots {
public:
    explicit LiveSnapshots(std::string directory);

    // `frozenMarker`: see palisor::testing::freezeAndCopy.
    int start(const std::string& bdev, std::string& snapshot_id, const std::string& frozenMarker);
    int done(const std::string& snapshot_id);
    int remove(const std::string& snapshot_id);
    int device(const std::string& snapshot_id, std::string& snapshot_device) const;
    int changedBitmap(const std::string& from, const std::string& to, std::vector<char>& bitmap,
                      uint64_t& block_size) const;
    bool ownsDevice(const std::string& snapshot_device) const;
    // Releases every loop device it attached.
    void detachAll();

private:
    // Its loop device goes back to the keeper, which lets it detach.
    void release(LiveSnapshot& snapshot) const;
    void load();
    void save() const;
    const LiveSnapshot* find(const std::string& id) const;
    std::string imageOf(const std::string& id) const;
    // Adds the seconds since `since` to the benchmarks' record of this stand-in's own time.
    void addStandInSeconds(std::chrono::steady_clock::time_point since) const;
    // The changed-unit map of `from` since `to`, kept once worked out.
    std::string changedMapOf(const std::string& from, const std::string& to) const;

    std::string _directory;
    std::vector<LiveSnapshot> _snapshots;
};

} // namespace fake_snapshot_driver
