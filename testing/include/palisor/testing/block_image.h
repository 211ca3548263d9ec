// Copy, freeze and compare helpers of the snapshot stand-ins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Copy, freeze and compare helpers of the snapshot stand-ins (the kernel module stand-in and the fake
// snapshot driver plug-in's live mode). Built without GoogleTest so that a plug-in can link them;
// failures throw std::runtime_error. Need root.
namespace palisor::testing {

// Where `device` is mounted ("" when it is not), from /proc/self/mounts.
std::string mountPointOf(const std::string& device);

// Copies `device` into a new file `image` (runs of zero blocks left as holes) while the file system
// mounted on it, if any, is frozen; it is thawed again on every path. The freeze is also kept by a process that
// outlives this one: should this process die while the file system is frozen, that one thaws it, but only after
// half a minute. A `frozenMarker` path that does not exist yet is made once the file system is frozen, and the
// freeze is held while it exists (at most a minute), so that a test can act on a frozen file system.
void freezeAndCopy(const std::string& device, const std::string& image, const std::string& frozenMarker = "");

// As freezeAndCopy, but a reflink clone of the file behind `device` when it is a loop device over a whole file on a
// file system that can clone it into `image`; costs next to nothing. False, and no image made, where it cannot.
bool freezeAndClone(const std::string& device, const std::string& image, const std::string& frozenMarker = "");

// Indexes of the `unit`-byte units in which two images differ (a missing tail reads as zeros).
std::vector<uint64_t> differingUnits(const std::string& a, const std::string& b, uint64_t unit);

// The same units as differingUnits, reading only the bytes whose extents the two files do not share (clones of one
// file share what neither has rewritten); files without an extent map are read whole.
std::vector<uint64_t> differingUnitsOfClones(const std::string& a, const std::string& b, uint64_t unit);

// The file in the fake snapshot driver's folder (beside its live state) to which each copy of a volume it makes for a
// snapshot and each changed-unit map it works out add a line with their seconds, so that a benchmark can tell the
// stand-in's time from the product's: a snapshot module does either in a fraction of it.
inline constexpr const char* kStandInSecondsFile = "stand-in-seconds";

// A block device node `path` for the same device as `device`.
void makeBlockNodeLike(const std::string& path, const std::string& device);

} // namespace palisor::testing
