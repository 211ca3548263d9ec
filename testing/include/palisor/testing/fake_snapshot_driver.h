// Stand-in for the snapshot driver plug-in that records its calls.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake_snapshot_driver {
class LoopKeeper;
}

namespace palisor::testing {

// Stand-in for the snapshot driver plug-in: a shared library exporting the ten entry points under
// their own names (initLib, releaseLib, startSnapshot, doneSnapshot, deleteSnapshot,
// getChangedBitmap, getSnapshotStatus, getSnapshotDevice, getSnapshotMetaFile,
// shouldStopSnapshotAndKeepCBT). Every call appends one line to "fake-snapshot-driver.calls" beside
// the loaded library: the entry point's name and its input arguments, separated by blanks. Answers
// come from "fake-snapshot-driver.state" there, "key=value" lines:
//   <entry point name>=<int>  result of that entry point (default 0)
//   snapshot_id               id set by startSnapshot
//   snapshot_device           device set by getSnapshotDevice
//   bitmap, block_size        set by getChangedBitmap (bitmap as hex digits, two per byte)
//   snapshot_error            error set by getSnapshotStatus
//   meta_files                comma-separated paths appended by getSnapshotMetaFile
//   keep_cbt                  0 or 1, the flag set by shouldStopSnapshotAndKeepCBT
// Out-arguments are set only when the entry point answers 0.
//
// Live mode ("mode=live"): startSnapshot refuses a path that is no block device (-22), copies the
// device while its mounted file system is frozen into "images/<id>.img" beside the library and
// attaches the copy read-only to a free loop device, which the FakeSnapshotDriver's process holds: it
// outlives the process that took the snapshot, and detaches itself once released or once that object
// or its process ends. The snapshot's base is the newest done snapshot of that device.
// getSnapshotDevice gives the loop device; doneSnapshot releases it and keeps the image; getChangedBitmap(from, to) is
// -1 unless `to` is on the chain of `from`, else one bit per 64 KiB where the two images differ (block size 65536);
// status and stop answer the configured values for its own loop devices only; getSnapshotMetaFile lists
// "meta_files@<bdev>"; deleteSnapshot releases and deletes (an unknown id answers 0). "start_delay_ms" holds each live
// startSnapshot that long after its call is recorded; "frozen_marker" holds it while the file system is frozen (see
// freezeAndCopy of block_image.h). "<entry point>=<int>" and
// "startSnapshot@<bdev>=<int>" force results. Snapshots are kept in "fake-snapshot-driver.live".

// The library as built.
std::string fakeSnapshotDriverBuildPath();

// Where the driver loader looks for the driver information file.
inline constexpr const char* kDriverInfoPath = "/opt/Zelmora/Palisor/data/DRIVER_INFO";

// One installed copy of the stand-in with its state and call files.
class FakeSnapshotDriver {
public:
    // Copies the library into `directory` (created 0755 when missing; the library gets 0755).
    // The loader accepts it only when the directory chain is root-owned and not writable by
    // group or others, e.g. a directory under a private tmpfs over "/opt/Zelmora/Palisor".
    explicit FakeSnapshotDriver(const std::string& directory);
    // Releases the loop devices the live mode attached.
    ~FakeSnapshotDriver();
    FakeSnapshotDriver(const FakeSnapshotDriver&) = delete;
    FakeSnapshotDriver& operator=(const FakeSnapshotDriver&) = delete;

    const std::string& libraryPath() const { return _library; }

    // Sets one answer of the state file.
    void set(const std::string& key, const std::string& value);
    // The calls made so far, oldest first.
    std::vector<std::string> calls() const;

    // Driver information naming this library, the module "fakesnap" version "1.0.0" and every
    // entry point under its own name; an override replaces a member, nullopt leaves it out.
    std::string driverInfoJson(const std::map<std::string, std::optional<std::string>>& overrides = {}) const;
    // Writes driverInfoJson to `path` (default: where the loader looks), creating its directory.
    void writeDriverInfo(const std::map<std::string, std::optional<std::string>>& overrides = {},
                         const std::string& path = kDriverInfoPath) const;

private:
    std::string _directory;
    std::string _library;
    // Holds the live snapshots' loop devices.
    std::unique_ptr<fake_snapshot_driver::LoopKeeper> _loops;
};

} // namespace palisor::testing
