// The plug-in's copy-on-write files, their bitmaps and the boot scripts of tracked devices.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "history/snapshot-history-db.h"

namespace zelmsnap {

inline constexpr const char* kDataFolderName = ".zelmsnap_data";
// The data folder is root's alone: others could plant or replace the bitmaps an incremental backup trusts.
inline constexpr mode_t kDataFolderMode = 0700;
inline constexpr const char* kBootScriptDir = "/etc/zelmsnap/dla";
inline constexpr uint64_t kCowBlockSize = 4096;
inline constexpr uint64_t kBitmapBlockSize = 65536;
inline constexpr uint64_t kCowIndexOffset = 4096;

std::string getSnapshotDataFolder(const std::string& mount_path);
// Makes sure the data folder `folder` is root's alone (kDataFolderMode), in one step that nobody can come between:
// a folder of root's that no one else can write stays, anything else at the name (a folder, link or file another user
// made on a volume root they can write) is moved aside whole as "<folder>.taken-<random>", never followed, and the
// folder made anew. `replaced` then says so: the device's bitmaps lay in what went. 0, or -1 with errno.
int prepareDataFolder(const std::string& folder, bool& replaced);
std::string generateCowName(const std::string& snapshot_id);
// The device's current mount path followed by the stored path; empty when the mount table cannot be read.
std::string getCOWAbsPath(const SnapshotHistory& record);
std::string getDeviceName(const std::string& bdev);
std::string getBootScriptPath(const std::string& bdev);

// Bitmap bytes of one chunk of COW index entries: one bit per 16 entries, a partial last byte only
// when an entry of its last group is set.
std::vector<char> compressCowIndex(const uint64_t* entries, size_t count);
// Replaces the record's COW file by its changed-block bitmap; the COW data stays as ".old". The COW file must
// be a regular file of root with one link in a data folder root alone can change.
int compressPreviousCOW(const SnapshotHistory& record);
// The record's bitmap file as written by compressPreviousCOW: 0, or -1 when its data folder or the file is not
// root's alone or the file is no longer than the device's bitmap can be.
int readBitmap(const SnapshotHistory& record, std::vector<char>& bitmap);
// Removes the record's file (with `suffix` appended to its name) from its data folder when root alone can
// change that folder; 0, or -1 with errno.
int removeCowFile(const SnapshotHistory& record, const std::string& suffix = "");
// Test hook of compressPreviousCOW, run after each durable step: 1 the bitmap is written and synced
// beside the COW file, 2 the COW file is moved to ".old", 3 the bitmap is renamed into place.
void setCompressionStepHook(void (*hook)(int step));
// ORs `next` into `merged`, first cut or padded with 0xFF to its length.
void mergeBitmap(std::vector<char>& merged, const std::vector<char>& next);

// Whether a device path may be written into a root-run boot script: an existing block device spelled
// with [A-Za-z0-9/_.:-] only.
bool isSafeBlockDevice(const std::string& bdev);
// 0, or -22 when the device is not safe; other failures are silent.
int createBootScript(const SnapshotHistory& record, const std::string& mode);
int removeBootScript(const SnapshotHistory& record);

} // namespace zelmsnap
