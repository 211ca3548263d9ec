/*
 * Takes frozen images of block devices, serves them through read-only loop devices and works out
 * which parts differ between two of them. An instance loads its records from the list file when
 * built; every change to them rewrites that file whole, so a later process picks up where this one
 * stopped. A snapshot goes from start, which makes the image and its device, through done, which
 * gives the device back but keeps the image as a base for later ones, to remove, which deletes
 * image and maps. Loop devices are attached and released through the loop keeper's functions.
 */
#include "live_snapshots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "loop_keeper.h"
#include "palisor/testing/block_image.h"

namespace fake_snapshot_driver {

namespace {

constexpr uint64_t kUnit = 65536;

// The fixed 4 stays as it is. A y becomes 8 plus 0 to 3, so one of 8, 9, a or b, as a version 4
// UUID requires; each x is any hex digit.
std::string randomUuid()
{
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
    for (char& c : id) {
        if (c == 'x' || c == 'y') {
            const int value = c == 'x' ? digit(random) : 8 + digit(random) % 4;
            c = "0123456789abcdef"[value];
        }
    }
    return id;
}

} // namespace

LiveSnapshots::LiveSnapshots(std::string directory) : _directory(std::move(directory))
{
    load();
}

// A list file that is not there yet gives no lines and so an empty list. The field order must
// match save().
void LiveSnapshots::load()
{
    std::ifstream in(_directory + "/fake-snapshot-driver.live");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        LiveSnapshot snapshot;
        std::string base;
        std::string loop;
        fields >> snapshot.id >> snapshot.bdev >> base >> loop >> snapshot.done;
        // The dash stands for an empty field: the fields are split at blanks, so a truly empty one
        // would shift those after it. A line ending in "- /dev/loop3 0" has no base, holds loop3
        // and is not done.
        snapshot.base = base == "-" ? "" : base;
        snapshot.loop = loop == "-" ? "" : loop;
        _snapshots.push_back(snapshot);
    }
}

void LiveSnapshots::save() const
{
    std::ofstream out(_directory + "/fake-snapshot-driver.live", std::ios::trunc);
    for (const auto& s : _snapshots) {
        out << s.id << ' ' << s.bdev << ' ' << (s.base.empty() ? "-" : s.base) << ' ' << (s.loop.empty() ? "-" : s.loop)
            << ' ' << s.done << '\n';
    }
}

const LiveSnapshot* LiveSnapshots::find(const std::string& id) const
{
    for (const auto& s : _snapshots) {
        if (s.id == id) {
            return &s;
        }
    }
    return nullptr;
}

void LiveSnapshots::addStandInSeconds(std::chrono::steady_clock::time_point since) const
{
    // Appends one line per call. The stream is a temporary, so the line is written out and the
    // file closed when the statement ends.
    std::ofstream(_directory + "/" + palisor::testing::kStandInSecondsFile, std::ios::app)
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count() << "\n";
}

std::string LiveSnapshots::imageOf(const std::string& id) const
{
    return _directory + "/images/" + id + ".img";
}

std::string LiveSnapshots::changedMapOf(const std::string& from, const std::string& to) const
{
    return _directory + "/images/" + from + ".changed-since-" + to;
}

// Returns 0 and sets `snapshot_id` only when the image is made and its device attached. On failure
// nothing is added to the list.
int LiveSnapshots::start(const std::string& bdev, std::string& snapshot_id, const std::string& frozenMarker)
{
    struct stat st {};
    if (::stat(bdev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return -22;
    }
    LiveSnapshot snapshot;
    snapshot.id = randomUuid();
    snapshot.bdev = bdev;
    for (const auto& s : _snapshots) {
        if (s.bdev == bdev && s.done) {
            // No break here: snapshots are appended in order, so the last match is the newest
            // finished one of this device. One that is not done yet never becomes a base.
            snapshot.base = s.id;
        }
    }
    try {
        std::filesystem::create_directories(_directory + "/images");
        const auto copying = std::chrono::steady_clock::now();
        // A clone is tried first; false means it could not be made, and the blocks are copied
        // instead. The result also decides how the loop device reads the image.
        const bool cloned = palisor::testing::freezeAndClone(bdev, imageOf(snapshot.id), frozenMarker);
        if (!cloned) {
            palisor::testing::freezeAndCopy(bdev, imageOf(snapshot.id), frozenMarker);
        }
        // Counted before the device is attached, so the record holds only the time of cloning or
        // copying.
        addStandInSeconds(copying);
        // A copy was just written and sits in the page cache; a clone's blocks are best read where they lie.
        snapshot.loop =
            attachKept(_directory, imageOf(snapshot.id),
                       cloned ? palisor::testing::LoopReads::direct : palisor::testing::LoopReads::buffered);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake snapshot of %s: %s\n", bdev.c_str(), e.what());
        return -5;
    }
    _snapshots.push_back(snapshot);
    save();
    snapshot_id = snapshot.id;
    return 0;
}

// Works once per snapshot: an unknown id or a second call gives -1. The record and its image stay,
// as later snapshots may name this one as their base.
int LiveSnapshots::done(const std::string& snapshot_id)
{
    for (auto& s : _snapshots) {
        if (s.id == snapshot_id && !s.done) {
            release(s);
            s.done = true;
            save();
            return 0;
        }
    }
    return -1;
}

// An unknown id counts as removed already and gives 0.
int LiveSnapshots::remove(const std::string& snapshot_id)
{
    for (auto it = _snapshots.begin(); it != _snapshots.end(); ++it) {
        if (it->id == snapshot_id) {
            // The device goes first, as it reads from the image deleted next.
            release(*it);
            ::unlink(imageOf(it->id).c_str());
            // The snapshot may be either end of a cached map, so both orders are tried against
            // each one listed. It must still be in the list's storage here, since its id is read
            // until the erase.
            for (const auto& other : _snapshots) {
                ::unlink(changedMapOf(it->id, other.id).c_str());
                ::unlink(changedMapOf(other.id, it->id).c_str());
            }
            _snapshots.erase(it);
            save();
            return 0;
        }
    }
    return 0;
}

int LiveSnapshots::device(const std::string& snapshot_id, std::string& snapshot_device) const
{
    const LiveSnapshot* snapshot = find(snapshot_id);
    if (!snapshot || snapshot->loop.empty()) {
        return -1;
    }
    snapshot_device = snapshot->loop;
    return 0;
}

int LiveSnapshots::changedBitmap(const std::string& from, const std::string& to, std::vector<char>& bitmap,
                                 uint64_t& block_size) const
{
    // Walks back from `from` along the bases until it meets `to`. With C based on B and B on A,
    // the pair C and A is answered; A and C is not, nor is C and A once B has been removed,
    // because the chain breaks there.
    const LiveSnapshot* current = find(from);
    while (current && current->id != to) {
        current = current->base.empty() ? nullptr : find(current->base);
    }
    if (!current || from == to) {
        return -1;
    }
    // Snapshots never change: the map of a pair is worked out once, then read back.
    const std::string cached = changedMapOf(from, to);
    try {
        std::ifstream in(cached, std::ios::binary);
        if (in) {
            bitmap.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            struct stat st {};
            if (::stat(imageOf(from).c_str(), &st) != 0) {
                return -1;
            }
            const auto start = std::chrono::steady_clock::now();
            // Rounded up twice, so a partial last unit still gets a bit and a partial last byte is
            // kept. An image of 200000 bytes has 4 units, which fit in 1 byte.
            const uint64_t units = (static_cast<uint64_t>(st.st_size) + kUnit - 1) / kUnit;
            bitmap.assign((units + 7) / 8, 0);
            for (const uint64_t unit : palisor::testing::differingUnitsOfClones(imageOf(to), imageOf(from), kUnit)) {
                // The lowest bit comes first: unit 3 sets the value 8 in byte 0, unit 10 the value
                // 4 in byte 1.
                bitmap[unit / 8] = static_cast<char>(bitmap[unit / 8] | (1 << (unit % 8)));
            }
            addStandInSeconds(start);
            // Kept where the folder takes it; a map not kept is worked out again.
            const std::string partial = cached + ".part";
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            std::error_code ignored;
            // Closing is part of the test, because the last bytes may fail only then. The map gets
            // its final name after that, so a reader never finds a half-written one under it.
            if (out.write(bitmap.data(), static_cast<std::streamsize>(bitmap.size())) && (out.close(), out)) {
                std::filesystem::rename(partial, cached, ignored);
            }
            // After a successful rename there is nothing left to remove; otherwise this clears the
            // partial file.
            std::filesystem::remove(partial, ignored);
        }
    } catch (const std::exception&) {
        return -1;
    }
    block_size = kUnit;
    return 0;
}

bool LiveSnapshots::ownsDevice(const std::string& snapshot_device) const
{
    for (const auto& s : _snapshots) {
        if (!s.loop.empty() && s.loop == snapshot_device) {
            return true;
        }
    }
    return false;
}

// Does not save, so callers do. The path is cleared even when the release fails, and from then on
// device() and ownsDevice() no longer report it.
void LiveSnapshots::release(LiveSnapshot& snapshot) const
{
    if (snapshot.loop.empty()) {
        return;
    }
    try {
        releaseKept(_directory, snapshot.loop);
    } catch (const std::exception& e) {
        // A keeper that has gone has released it already.
        std::fprintf(stderr, "fake snapshot %s: %s\n", snapshot.id.c_str(), e.what());
    }
    snapshot.loop.clear();
}

void LiveSnapshots::detachAll()
{
    bool detached = false;
    for (auto& s : _snapshots) {
        // Looked at before the release, which empties the path.
        detached = detached || !s.loop.empty();
        release(s);
    }
    if (detached) {
        save();
    }
}

} // namespace fake_snapshot_driver
