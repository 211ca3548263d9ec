#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The plug-in's entry points, bound by name through the snapshot driver loader.
extern "C" {
int initLib();
int releaseLib();
int startSnapshot(const std::string& bdev, std::string& snapshot_id);
int doneSnapshot(const std::string& snapshot_id);
int deleteSnapshot(const std::string& snapshot_id);
int getChangedBitmap(const std::string& from, const std::string& to, std::vector<char>& bitmap, uint64_t& block_size);
int getSnapshotStatus(const std::string& bdev, int& error);
int getSnapshotDevice(const std::string& snapshot_id, std::string& snapshot_device);
int getSnapshotMetaFile(const std::string& bdev, std::vector<std::string>& files);
int shouldStopSnapshotAndKeepCBT(const std::string& bdev, bool& is_cancelled);
}

namespace zelmsnap {
inline constexpr const char* kHistoryDbPath = "/opt/zelmsnap/snapshot-history-db.sqlite";
inline constexpr const char* kHistoryLockPath = "/opt/zelmsnap/snapshot-history-db.lock";
inline constexpr const char* kSnapshotDevicePrefix = "/dev/zelmsnap";
} // namespace zelmsnap
