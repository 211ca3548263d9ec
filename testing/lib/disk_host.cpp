#include "palisor/testing/disk_host.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "errno_check.h"
#include "palisor/testing/command.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/forked_child.h"

namespace palisor::testing {

namespace {

constexpr uint64_t kSectorSize = 512;
// The kernel shows an extended partition as a device of its first two sectors.
constexpr uint64_t kExtendedDeviceSize = 1024;
// A block major no driver has: opening such a node fails.
constexpr unsigned kUnusedBlockMajor = 60;
// Directories of the machine that the presented root shares; the rest of it is a fresh tmpfs.
const char* const kSharedDirectories[] = {"usr", "etc",  "tmp", "var",   "run",  "opt",
                                          "bin", "sbin", "lib", "lib32", "lib64"};

void mountOrThrow(const std::string& source, const std::string& target, const char* type, unsigned long flags,
                  const char* options = nullptr)
{
    checkErrno(::mount(source.c_str(), target.c_str(), type, flags, options) == 0, "mount " + source + " on " + target);
}

void makeNode(const std::string& path, mode_t type, dev_t device)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    checkErrno(::mknod(path.c_str(), type | 0660, device) == 0, "mknod " + path);
}

// The partition device name of a disk: sda + 1 = sda1, nvme0n1 + 1 = nvme0n1p1.
std::string partitionName(const std::string& disk, int number)
{
    const bool digit_last = !disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back()));
    return disk + (digit_last ? "p" : "") + std::to_string(number);
}

// A /sys/devices-like path of the disk's controller.
std::string sysfsPathOf(const std::string& disk, bool usb)
{
    const std::string controller = usb ? "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0"
                                       : "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
    return "/sys/class/block/.devices/" + controller + "/block/" + disk;
}

struct SfdiskEntry {
    int number = 0;
    uint64_t start = 0;
    uint64_t size = 0;
    bool extended = false;
};

// The entries of `sfdisk -d`: "<image><n> : start= S, size= N, type=T, ...".
std::vector<SfdiskEntry> partitionsOf(const std::string& image)
{
    std::vector<SfdiskEntry> entries;
    std::istringstream lines(runChecked({"sfdisk", "-d", image}));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(image, 0) != 0) {
            continue;
        }
        SfdiskEntry entry;
        char type[64] = {};
        if (std::sscanf(line.c_str() + image.size(), "%d : start= %lu, size= %lu, type=%63[^, ]", &entry.number,
                        &entry.start, &entry.size, type) != 4) {
            throw std::runtime_error("unexpected sfdisk line: " + line);
        }
        const std::string code = type;
        entry.extended = code == "5" || code == "f" || code == "85";
        entries.push_back(entry);
    }
    return entries;
}

} // namespace

DiskHost::DiskHost(const std::string& parent) : _dir(parent) {}

DiskHost::~DiskHost() = default;

void DiskHost::addDisk(const std::string& name, uint64_t size, const std::string& script)
{
    const std::string image = imageOf(name);
    makeSparseFile(image, size);
    if (script.empty()) {
        attach(name, std::make_unique<LoopDevice>(image), size, true);
        return;
    }
    const std::string script_file = _dir / (name + ".sfdisk");
    writeFile(script_file, script);
    runChecked({"sh", "-c", "sfdisk -q \"$1\" < \"$2\"", "sh", image, script_file});
    attach(name, LoopDevice::withPartitions(image), size, true);
    const LoopDevice& disk = *_loops.back();
    for (const SfdiskEntry& entry : partitionsOf(image)) {
        const uint64_t bytes = entry.extended ? kExtendedDeviceSize : entry.size * kSectorSize;
        addNode(partitionName(name, entry.number), disk.addPartition(entry.number, entry.start * kSectorSize, bytes),
                bytes, false);
    }
}

void DiskHost::addUnreadableDisk(const std::string& name)
{
    _nodes.push_back({name, ::makedev(kUnusedBlockMajor, static_cast<unsigned>(_nodes.size())), 1u << 20, true});
}

void DiskHost::attachByUsb(const std::string& disk)
{
    _usbDisks.push_back(disk);
}

void DiskHost::addLogicalVolume(const std::string& group, const std::string& volume, uint64_t size)
{
    const std::string image = _dir / ("lv-" + group + "-" + volume + ".img");
    makeSparseFile(image, size);
    attach(group + "/" + volume, std::make_unique<LoopDevice>(image), size, false);
}

void DiskHost::format(const std::string& device, std::vector<std::string> mkfs)
{
    mkfs.push_back(_loopOf.at(device));
    runChecked(mkfs);
}

void DiskHost::mountAt(const std::string& device, const std::string& path, const std::string& type)
{
    _mounts.push_back({device, path, type});
}

std::string DiskHost::imageOf(const std::string& disk) const
{
    return _dir / (disk + ".img");
}

void DiskHost::attach(const std::string& name, std::unique_ptr<LoopDevice> loop, uint64_t size, bool disk)
{
    _loops.push_back(std::move(loop));
    addNode(name, _loops.back()->path(), size, disk);
}

void DiskHost::addNode(const std::string& name, const std::string& device, uint64_t size, bool disk)
{
    struct stat st {};
    checkErrno(::stat(device.c_str(), &st) == 0, "stat " + device);
    _nodes.push_back({name, st.st_rdev, size, disk});
    _loopOf[name] = device;
}

std::string DiskHost::partitionsFile() const
{
    std::ostringstream text;
    text << "major minor  #blocks  name\n\n";
    int mapped = 0;
    for (const Node& node : _nodes) {
        // Logical volumes show as device-mapper nodes.
        if (node.name.find('/') != std::string::npos) {
            text << " 253 " << mapped << ' ' << node.size / 1024 << " dm-" << mapped << '\n';
            ++mapped;
            continue;
        }
        text << ' ' << ::major(node.device) << ' ' << ::minor(node.device) << ' ' << node.size / 1024 << ' '
             << node.name << '\n';
    }
    for (const std::string& line : _extraLines) {
        text << line << '\n';
    }
    return text.str();
}

void DiskHost::present() const
{
    checkErrno(::unshare(CLONE_NEWNS) == 0, "unshare");
    mountOrThrow("none", "/", nullptr, MS_REC | MS_PRIVATE);
    const std::string root = _dir / "root";
    std::filesystem::create_directories(root);
    // A root that only root may write, as on a host: the driver loader refuses anything else. A file
    // system mounted at "/" is the root itself, so that the path "/" reaches it (to freeze it, say).
    const auto rootMount = std::find_if(_mounts.begin(), _mounts.end(), [](const auto& m) { return m[1] == "/"; });
    if (rootMount != _mounts.end()) {
        // Mounted through a node of its presented name, which the mount table then shows; the
        // namespace's own /dev is not part of the presented host.
        const auto node =
            std::find_if(_nodes.begin(), _nodes.end(), [&](const Node& n) { return n.name == (*rootMount)[0]; });
        checkErrno(node != _nodes.end(), "no device " + (*rootMount)[0]);
        mountOrThrow("devices", "/dev", "tmpfs", 0);
        makeNode("/dev/" + node->name, S_IFBLK, node->device);
        mountOrThrow("/dev/" + node->name, root, (*rootMount)[2].c_str(), 0);
    } else {
        mountOrThrow("host", root, "tmpfs", 0, "mode=0755");
    }
    for (const char* name : kSharedDirectories) {
        const std::string from = std::string("/") + name;
        const std::string to = root + from;
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // A root file system keeps the links of an earlier presentation.
            std::filesystem::remove(to);
            std::filesystem::create_symlink(std::filesystem::read_symlink(from), to);
        } else if (S_ISDIR(st.st_mode)) {
            std::filesystem::create_directory(to);
            mountOrThrow(from, to, nullptr, MS_BIND | MS_REC);
        }
    }
    std::filesystem::create_directory(root + "/proc");
    mountOrThrow("proc", root + "/proc", "proc", 0);
    std::filesystem::create_directory(root + "/sys");
    mountOrThrow("/sys", root + "/sys", nullptr, MS_BIND | MS_REC);
    mountOrThrow("blocks", root + "/sys/class/block", "tmpfs", 0);
    mountOrThrow("firmware", root + "/sys/firmware", "tmpfs", 0);
    if (_efi) {
        std::filesystem::create_directory(root + "/sys/firmware/efi");
    }
    std::filesystem::create_directory(root + "/dev");
    mountOrThrow("devices", root + "/dev", "tmpfs", 0);
    makeNode(root + "/dev/null", S_IFCHR, ::makedev(1, 3));
    makeNode(root + "/dev/zero", S_IFCHR, ::makedev(1, 5));
    makeNode(root + "/dev/urandom", S_IFCHR, ::makedev(1, 9));
    for (const Node& node : _nodes) {
        makeNode(root + "/dev/" + node.name, S_IFBLK, node.device);
        if (!node.disk) {
            continue;
        }
        const bool usb = std::find(_usbDisks.begin(), _usbDisks.end(), node.name) != _usbDisks.end();
        const std::string target = sysfsPathOf(node.name, usb);
        std::filesystem::create_directories(root + target);
        std::filesystem::create_symlink(target, root + "/sys/class/block/" + node.name);
    }
    // Kept outside the root, whose file system may be a presented volume.
    const std::string partitions = _dir / "partitions";
    writeFile(partitions, partitionsFile());
    mountOrThrow(partitions, root + "/proc/partitions", nullptr, MS_BIND);
    checkErrno(::chroot(root.c_str()) == 0 && ::chdir("/") == 0, "chroot " + root);
    if (rootMount != _mounts.end()) {
        // The shared /tmp shows the root file system once more where it was mounted; a host has it at "/" only.
        checkErrno(::umount2(root.c_str(), MNT_DETACH) == 0, "umount " + root);
    }
    for (const auto& mount : _mounts) {
        if (mount[1] == "/") {
            continue;
        }
        std::filesystem::create_directories(mount[1]);
        mountOrThrow("/dev/" + mount[0], mount[1], mount[2].c_str(), 0);
    }
}

void DiskHost::run(const std::function<void()>& body) const
{
    // The mounts go with the child's namespace; a loop device still held then is detached once released. What the
    // body starts, a daemon included, ends with the child; the presented /proc is the child's PID namespace's.
    runInForkedChildWithOwnPids([this] { present(); }, body);
}

} // namespace palisor::testing
