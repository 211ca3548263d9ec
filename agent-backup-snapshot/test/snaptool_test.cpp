/*
 * Runs the snapshot tool as a separate process and checks its exit status, its JSON answer, its
 * log and the files it leaves behind. Snaptool holds a copy of the binary with a working directory
 * and writes each action's request to a file; the helpers parse the answer back into protobuf
 * messages. The command line tests need root but no disks, while the host tests present
 * loop-backed disks and a fake driver, then run the tool inside that environment. Most refusals
 * still exit with 0 and put the error into the answer, so a test has to look at both. The long
 * cycle test feeds the answer of one action into the request of the next, so its steps cannot be
 * reordered.
 */
#include <agent-backup-utils/utils/protobuf-json.h>
#include <agent-backup-utils/utils/utils.h>

#include "linux.pb.h"
#include "snapshot.pb.h"

#include <palisor/testing/block_image.h>
#include <palisor/testing/command.h>
#include <palisor/testing/disk_host.h>
#include <palisor/testing/eventually.h>
#include <palisor/testing/fake_bin.h>
#include <palisor/testing/fake_snapshot_driver.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>
#include <palisor/testing/xfs_tools.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using palisor::testing::CommandOutput;
using palisor::testing::runChecked;
using palisor::testing::runCommand;

constexpr uint64_t kMiB = 1048576;
constexpr const char* kDriverDirectory = "/opt/Zelmora/Palisor/lib";

// A text that does not parse is recorded as a failure and the function still returns, because a
// fatal assertion cannot be used in a function with a result. The caller's own checks then run on
// whatever value was left.
Json::Value parse(const std::string& text)
{
    Json::Value value;
    std::string error;
    EXPECT_TRUE(agentbackuputils::JsonUtils::FromString(text, &value, &error)) << error << "\n" << text;
    return value;
}

// Reads standard output as one JSON document, so any stray line the tool or driver printed there
// would make it fail.
template <typename Message> Message answerOf(const CommandOutput& output)
{
    EXPECT_EQ(output.status, 0) << output.out;
    return agentbackuputils::JsonUtils::jsonToProtobuf<Message>(parse(output.out));
}

template <typename Message> Json::Value jsonOf(const Message& message)
{
    return agentbackuputils::JsonUtils::protobufToJson(message, true);
}

// The tool, copied where a presented host can run it, with a working and a log directory.
class Snaptool {
public:
    // The copy is needed because the presented host does not contain the build tree.
    Snaptool()
    {
        std::filesystem::copy_file(SNAPTOOL_BIN, _binary);
        std::filesystem::create_directory(_work);
        std::filesystem::create_directory(_logs);
    }

    // The tool's argv with `args`.
    std::vector<std::string> command(const std::vector<std::string>& args) const
    {
        // argv[0] is the absolute path of the copy, so the result can be given to execv or to a
        // shell as it is.
        std::vector<std::string> argv = {_binary};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    CommandOutput run(const std::vector<std::string>& args) const
    {
        // `env -C` changes the directory for the child alone. It matters because the tool writes
        // its log to the working directory when no log path is given.
        std::vector<std::string> argv = {"env", "-C", _work};
        for (const auto& arg : command(args)) {
            argv.push_back(arg);
        }
        return runCommand(argv);
    }

    // Runs one action with the request written to the request file.
    CommandOutput action(const std::string& name, const Json::Value& request = Json::objectValue) const
    {
        // The file is overwritten by each call. Without an argument the request is an empty JSON
        // object, not null.
        palisor::testing::writeFile(_work + "/request.json", request.toStyledString());
        return run({"-a", name, "-P", _work + "/request.json", "-l", _logs});
    }

    const std::string& work() const { return _work; }
    const std::string& logs() const { return _logs; }
    std::string log() const { return palisor::testing::readFile(_logs + "/snapshot_log.txt"); }

private:
    // Must stay the first member: the paths below are computed from it in declaration order, and
    // the constructor body then creates what they name.
    palisor::testing::TempDir _dir;
    std::string _binary = _dir / "snaptool";
    std::string _work = _dir / "work";
    std::string _logs = _dir / "logs";
};

// Returns a reference, either into `answer` or to a static null value when there is no error
// entry. With a temporary as argument, the result has to be copied within the same expression.
const Json::Value& firstError(const Json::Value& answer)
{
    static const Json::Value none;
    return answer["errors"].isArray() && !answer["errors"].empty() ? answer["errors"][0] : none;
}

// The tool answers only to root.
class SnaptoolCommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the tool runs as root only";
        }
    }
};

// Help wins over an action on the same command line: run_snapshot is not carried out and no log is
// opened.
TEST_F(SnaptoolCommandLine, HelpListsTheActionsAndWritesNoLog)
{
    const Snaptool tool;
    const CommandOutput help = tool.run({"-h", "-a", "run_snapshot"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Snapshot-Info"), std::string::npos);
    EXPECT_NE(help.out.find("delete_snapshots, get_mount_map, get_snapshot_uuid_from_volume_name, need_backup, "
                            "remap_snapshot, run_snapshot, transition_snapshot, update_device_spec_is_bootable"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(tool.work() + "/snapshot_log.txt"));
}

// A log directory that does not exist is one of the cases answered with plain text and a failing
// status, not with JSON.
TEST_F(SnaptoolCommandLine, MissingLogPathEndsWith255)
{
    const Snaptool tool;
    const CommandOutput missing = tool.run({"-a", "need_backup", "-l", "/nonexistent/logs"});
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.out, "log path: /nonexistent/logs is not exist\n");
}

TEST_F(SnaptoolCommandLine, BadCommandLinesAnswerInvalidArgument)
{
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // An absent action is reported as an empty name, and action names are case sensitive.
    // Repeating an option is refused just like an unknown one.
    const std::vector<Case> cases = {
        {{}, "Not defined action: []"},
        {{"-a", "Run_Snapshot"}, "Not defined action: [Run_Snapshot]"},
        {{"-a", "need_backup", "-a", "need_backup"}, "failed to parse argument["},
        {{"--bogus", "x"}, "failed to parse argument["},
    };
    const Snaptool tool;
    for (const auto& c : cases) {
        const CommandOutput out = tool.run(c.args);
        EXPECT_EQ(out.status, 0) << c.error;
        // Stored by value, since the parsed document is a temporary that ends with this statement.
        const Json::Value error = firstError(parse(out.out));
        // Compares the beginning only; for the parser errors, more text follows the bracket.
        EXPECT_EQ(error["error_string"].asString().rfind(c.error, 0), 0u) << out.out;
        EXPECT_EQ(error["exception_name"].asString(), "agentbackuputils::exception::InvalidArgument");
        EXPECT_TRUE(error["error_code"].isInt());
    }
}

TEST_F(SnaptoolCommandLine, LogGoesToTheWorkingDirectoryWithoutLogPath)
{
    const Snaptool tool;
    EXPECT_EQ(tool.run({"-a", "need_backup"}).status, 0);
    EXPECT_NE(palisor::testing::readFile(tool.work() + "/snapshot_log.txt").find("run action: need_backup"),
              std::string::npos);
}

TEST_F(SnaptoolCommandLine, RequestThatDoesNotFitItsMessageRunsAsAnEmptyRequest)
{
    const Snaptool tool;
    // The text is cut off in the middle and the value has the wrong type. The tool reports neither
    // and answers as for an empty request.
    palisor::testing::writeFile(tool.work() + "/bad.json", "{\"snapshot_info\": 12");
    const CommandOutput empty = tool.run({"-a", "need_backup", "-P", tool.work() + "/bad.json"});
    EXPECT_EQ(parse(empty.out), parse("{\"need_backup\": false}"));
}

TEST_F(SnaptoolCommandLine, RequestFilePastTheSizeCapIsNotRead)
{
    const Snaptool tool;
    const std::string large = tool.work() + "/large.json";
    os_linux::SnapshotInfo info;
    // A single file interval is enough for need_backup to be true, so the answer tells whether the
    // request was read.
    info.add_disk_images()->add_intervals()->set_type(os_linux::DISK_INTERVAL_TYPE_FILE);
    snapshot::NeedBackupRequest need;
    need.mutable_snapshot_info()->PackFrom(info);
    std::string text = jsonOf(need).toStyledString();
    palisor::testing::writeFile(large, text);
    EXPECT_EQ(parse(tool.run({"-a", "need_backup", "-P", large}).out)["need_backup"], true);
    // Pads the text to 67108865 bytes, one more than 64 MiB. Trailing spaces leave the JSON valid,
    // so nothing but the size can change the answer from true to false.
    text.append((64u << 20) - text.size() + 1, ' ');
    palisor::testing::writeFile(large, text);
    EXPECT_EQ(parse(tool.run({"-a", "need_backup", "-P", large}).out)["need_backup"], false);
}

TEST_F(SnaptoolCommandLine, AnswerGoesToTheOutputFile)
{
    const Snaptool tool;
    const std::string answer_file = tool.work() + "/answer.json";
    const CommandOutput redirected = tool.run({"--action=need_backup", "-o", answer_file});
    EXPECT_EQ(redirected.status, 0);
    EXPECT_EQ(redirected.out, "");
    EXPECT_EQ(parse(palisor::testing::readFile(answer_file)), parse("{\"need_backup\": false}"));
}

// The exit status stays 0 although the answer is lost, so a caller that passes an output file has
// to check that the file was written.
TEST_F(SnaptoolCommandLine, OutputFileThatCannotBeOpenedSwallowsTheAnswer)
{
    const Snaptool tool;
    const CommandOutput lost = tool.run({"-a", "need_backup", "-o", tool.work() + "/missing/answer.json"});
    EXPECT_EQ(lost.status, 0);
    EXPECT_EQ(lost.out, "");
}

// Without root the host would look like one with no disks and no snapshots: the tool says why instead.
TEST_F(SnaptoolCommandLine, UnprivilegedRunAnswersThatRootIsNeeded)
{
    palisor::testing::runAsUnprivileged([] {
        const CommandOutput out = runCommand({SNAPTOOL_BIN, "-a", "get_mount_map"});
        // The refusal is an ordinary answer with status 0, and its exception is the general class,
        // unlike the InvalidArgument of a bad command line.
        EXPECT_EQ(out.status, 0);
        const Json::Value error = firstError(parse(out.out));
        EXPECT_EQ(error["error_string"].asString(), "must be run as root") << out.out;
        EXPECT_EQ(error["exception_name"].asString(), "agentbackuputils::exception::Exception");
    });
}

// The driver's standard output goes into an unnamed file in a directory only root can write: what others left in
// the working directory under the old fixed name is neither followed, waited on nor written.
TEST_F(SnaptoolCommandLine, RedirectingActionsLeaveTheWorkingDirectoryAlone)
{
    const Snaptool tool;
    const std::string request = tool.work() + "/request.json";
    palisor::testing::writeFile(request, "{}");
    const std::string fixedName = tool.work() + "/tmp_output.txt";
    const std::string target = tool.work() + "/target";
    palisor::testing::writeFile(target, "keep");
    // Each entry creates the same name in a different form, and the loop removes it before the
    // next one, which could not be created otherwise.
    const std::vector<std::pair<std::string, std::function<void()>>> plants = {
        {"planted link", [&] { std::filesystem::create_symlink(target, fixedName); }},
        {"planted FIFO", [&] { ASSERT_EQ(::mkfifo(fixedName.c_str(), 0666), 0); }},
        {"another user's file",
         [&] {
             palisor::testing::writeFile(fixedName, "theirs");
             ASSERT_EQ(::chown(fixedName.c_str(), palisor::testing::kUnprivilegedId, 0), 0);
         }},
    };
    for (const auto& [condition, plant] : plants) {
        SCOPED_TRACE(condition);
        plant();
        const CommandOutput out = tool.run({"-a", "delete_snapshots", "-P", request, "-l", tool.logs()});
        EXPECT_EQ(out.status, 0);
        EXPECT_TRUE(parse(out.out).isObject()) << out.out;
        EXPECT_EQ(palisor::testing::readFile(target), "keep");
        // Read back in this case alone: through the link it would be the target, which is already
        // checked, and opening a FIFO for reading would wait for a writer.
        if (condition == "another user's file") {
            EXPECT_EQ(palisor::testing::readFile(fixedName), "theirs");
        }
        // Removing a link removes the link itself, so `target` survives for the later passes and
        // for the final listing.
        std::filesystem::remove(fixedName);
    }
    EXPECT_EQ(palisor::testing::namesIn(tool.work(), {"request.json", "target"}), std::vector<std::string>());
}

// Where no root-only directory takes the unnamed file, the redirecting actions give no answer and fail; the
// others answer as usual.
TEST_F(SnaptoolCommandLine, RedirectingActionsFailWhenStandardOutputCannotBeMovedAside)
{
    const Snaptool tool;
    const std::string request = tool.work() + "/request.json";
    palisor::testing::writeFile(request, "{}");
    palisor::testing::runInPrivateMounts({"/run"}, [&] {
        // World-writable with the sticky bit, so /run no longer counts as a directory that only
        // root can write.
        ASSERT_EQ(::chmod("/run", 01777), 0);
        for (const char* name : {"run_snapshot", "remap_snapshot", "delete_snapshots", "transition_snapshot",
                                 "get_snapshot_uuid_from_volume_name"}) {
            // A failing status and an empty output go together here: with standard output not
            // moved aside, the driver's text could mix with the answer, so none is given.
            const CommandOutput out = tool.run({"-a", name, "-P", request, "-l", tool.logs()});
            EXPECT_EQ(out.status, 255) << name;
            EXPECT_EQ(out.out, "") << name;
        }
        EXPECT_NE(tool.log().find("Failed to redirect stdout"), std::string::npos);
        // These three do not redirect standard output, so the state of /run does not concern them.
        for (const char* name : {"get_mount_map", "need_backup", "update_device_spec_is_bootable"}) {
            const CommandOutput out = tool.run({"-a", name, "-P", request, "-l", tool.logs()});
            EXPECT_EQ(out.status, 0) << name;
            EXPECT_TRUE(parse(out.out).isObject()) << name;
        }
        EXPECT_EQ(palisor::testing::namesIn("/run", {"lock"}), std::vector<std::string>()) << "nothing named was left";
    });
}

// A tool blocked before its action runs, on a request or output file that is a FIFO nobody opens, ends at a
// termination or interrupt signal.
TEST_F(SnaptoolCommandLine, ASignalEndsAToolBlockedOnItsFiles)
{
    const Snaptool tool;
    const std::string fifo = tool.work() + "/fifo";
    // Opening a FIFO blocks until the other end is opened too. Nobody does that here, so the tool
    // waits for as long as the test needs.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::vector<std::string>>> blocked = {
        {"request", {"-a", "need_backup", "-P", fifo, "-l", tool.logs()}},
        {"output", {"-a", "need_backup", "-o", fifo, "-l", tool.logs()}},
    };
    for (const auto& [file, args] : blocked) {
        for (const int signal : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(file + " " + std::to_string(signal));
            // Owns the characters that argv points to, so it must outlive the fork and exec below.
            std::vector<std::string> words = tool.command(args);
            std::vector<char*> argv;
            for (auto& word : words) {
                argv.push_back(word.data());
            }
            argv.push_back(nullptr);
            // After the fork the child does nothing but exec, or leave with 127 if that fails, so
            // it runs no test code and no cleanup of the parent.
            const pid_t child = ::fork();
            if (child == 0) {
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            // The tool sits in its open of the FIFO.
            const std::string syscall = "/proc/" + std::to_string(child) + "/syscall";
            // The file starts with the number of the system call in which the process is blocked;
            // 257 is openat on x86-64, so the check is tied to that architecture. Sending the
            // signal only after this makes sure the tool is waiting and not still starting.
            EXPECT_TRUE(palisor::testing::eventually([&] {
                const std::string now = palisor::testing::readFile(syscall);
                return now.rfind("257 ", 0) == 0;
            }));
            ::kill(child, signal);
            int status = 0;
            bool ended = palisor::testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
            // A tool that ignored the signal is killed and reaped, so that a failed pass leaves no
            // process behind for the next.
            if (!ended) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
            }
            EXPECT_TRUE(ended);
            // The process has to die from the signal itself. An exit through a handler would not
            // count, and during run_snapshot the same SIGTERM merely sets a flag.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        }
    }
}

// The host of the tool's cycle: a GPT system disk with ext4 at "/", xfs at /data and swap, a DOS
// disk with ext4 at /home and a blank partition; the fake plug-in in live mode.
class SnaptoolOnHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for loop devices and a private mount namespace";
        }
        _lvm.answer("vgs", 5);
        // The three partitions take 332 of 360 MiB, which leaves room for the GPT structures and
        // for unpartitioned ranges. The xfs partition is by far the largest because current
        // mkfs.xfs refuses very small volumes.
        _host.addDisk("sda", 360 * kMiB, "label: gpt\n,24M,L\n,300M,L\n,8M,S\n");
        _host.format("sda1", {"mkfs.ext4", "-q", "-F"});
        _host.format("sda2", {"mkfs.xfs", "-q", "-f"});
        _host.format("sda3", {"mkswap"});
        // The disk identifier is fixed because masked() has no rule for it; a random one would
        // differ from the golden answer on each run. The second partition is not formatted later
        // on.
        _host.addDisk("sdb", 64 * kMiB, "label: dos\nlabel-id: 0x5a5a5a5a\n,32M,L\n,16M,L\n");
        _host.format("sdb1", {"mkfs.ext4", "-q", "-F"});
        _host.mountAt("sda1", "/", "ext4");
        _host.mountAt("sda2", "/data", "xfs");
        _host.mountAt("sdb1", "/home", "ext4");
    }

    // Presents the host for `body`. The fake object exists in both modes, but without its driver
    // info the tool does not get a working driver, which is how the failure path is reached.
    void run(bool with_driver, const std::function<void(palisor::testing::FakeSnapshotDriver&)>& body)
    {
        palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [&] {
            palisor::testing::FakeSnapshotDriver fake(kDriverDirectory);
            if (with_driver) {
                fake.writeDriverInfo();
            }
            fake.set("mode", "live");
            _host.run([&] { body(fake); });
        });
    }

    // The smallest request the tests use. The three ids form the prefix "7/dev-1/data-1/" under
    // which the answer and the base objects name an image, so a change here has to be repeated in
    // lengthsOf and in the cycle test.
    static snapshot::RunSnapshotRequest runRequest()
    {
        snapshot::RunSnapshotRequest request;
        request.set_main_account_id("7");
        request.set_data_uuid("data-1");
        request.set_device_identifier("dev-1");
        request.mutable_task()->set_source_type(snapshot::BACKUP_SOURCE_BAREMETAL);
        return request;
    }

    palisor::testing::FakeBin _lvm{{"vgs", "pvs", "lvs", "vgcfgbackup"}};
    palisor::testing::DiskHost _host;
    // Shared by all steps of a test, so the log holds the earlier actions as well and the request
    // file is that of the latest action.
    Snaptool _tool;
};

// The pointers refer into `info`, which therefore has to outlive them and must not gain or lose
// intervals meanwhile.
std::vector<const os_linux::DiskInterval*> snapshotIntervals(const os_linux::SnapshotInfo& info)
{
    std::vector<const os_linux::DiskInterval*> out;
    for (const auto& image : info.disk_images()) {
        for (const auto& interval : image.intervals()) {
            if (interval.type() == os_linux::DISK_INTERVAL_TYPE_SNAPSHOT) {
                out.push_back(&interval);
            }
        }
    }
    return out;
}

// Throws if nothing is mounted there, so a changed layout ends the test with a clear message
// instead of a dangling or empty image.
const os_linux::DiskImage& imageOfMount(const os_linux::SnapshotInfo& info, const std::string& mount_path)
{
    for (const auto& image : info.disk_images()) {
        for (const auto& interval : image.intervals()) {
            if (interval.mount_path() == mount_path) {
                return image;
            }
        }
    }
    throw std::runtime_error("no image mounted at " + mount_path);
}

// The device spec lists images under their full name, whereas a disk image carries just the last
// part, so the prefix is added for the comparison.
const os_linux::Image& lengthsOf(const os_linux::SnapshotInfo& info, const std::string& image_name)
{
    for (const auto& image : info.device_spec().images()) {
        if (image.image_name() == "7/dev-1/data-1/" + image_name) {
            return image;
        }
    }
    throw std::runtime_error("no lengths of " + image_name);
}

std::string md5Of(const std::string& path, uint64_t start = 0, uint64_t length = 0)
{
    std::ifstream in(path, std::ios::binary);
    // A length of 0 means up to the end. The size is found by seeking, which works for block
    // devices too, where the size reported by stat is 0.
    if (length == 0) {
        in.seekg(0, std::ios::end);
        length = static_cast<uint64_t>(in.tellg()) - start;
    }
    in.seekg(static_cast<std::streamoff>(start));
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    palisor::testing::TempDir dir;
    palisor::testing::writeFile(dir / "range", bytes);
    return runChecked({"md5sum", dir / "range"}).substr(0, 32);
}

// Computes used space independently of the tool from the ext4 superblock. For example, 6144 blocks
// of which 1000 are free, at 4096 bytes each, give 5144 * 4096 = 21069824 bytes.
uint64_t dumpe2fsUsedBytes(const std::string& device)
{
    const std::string out = runChecked({"dumpe2fs", "-h", device});
    std::smatch count;
    std::smatch free;
    std::smatch size;
    EXPECT_TRUE(std::regex_search(out, count, std::regex("Block count:\\s+(\\d+)")));
    EXPECT_TRUE(std::regex_search(out, free, std::regex("Free blocks:\\s+(\\d+)")));
    EXPECT_TRUE(std::regex_search(out, size, std::regex("Block size:\\s+(\\d+)")));
    return (std::stoull(count[1]) - std::stoull(free[1])) * std::stoull(size[1]);
}

// Works in two ways depending on the pattern. With a capture group the result is the number in the
// last match, as for MemTotal; without one it is the number of matches, as for the "processor"
// lines, where four lines give 4. A non-capturing group does not count as a capture.
uint64_t procValue(const std::string& file, const std::regex& pattern)
{
    const std::string text = palisor::testing::readFile(file);
    uint64_t count = 0;
    std::smatch match;
    for (auto at = text.cbegin(); std::regex_search(at, text.cend(), match, pattern); at = match.suffix().first) {
        count = match.size() > 1 && match[1].matched ? std::stoull(match[1]) : count + 1;
    }
    return count;
}

// Replaces what changes from run to run or machine to machine: times, ids, uuids, loop devices,
// interval file names, hashes, host facts and measured lengths.
Json::Value masked(const Json::Value& value, const std::string& key = "")
{
    // Values under these keys are replaced whole, whatever their type, by the key in angle
    // brackets.
    static const std::set<std::string> volatile_keys = {"time",
                                                        "create_time",
                                                        "snapshot_start_time",
                                                        "snapshot_create_time",
                                                        "duration",
                                                        "snapshot_id",
                                                        "file_hash",
                                                        "os_name",
                                                        "cpu_number",
                                                        "memory_size",
                                                        "used_length",
                                                        "original_used_length",
                                                        "transfer_length",
                                                        "transfer_length_4k",
                                                        "id",
                                                        "snapshot_time_offset",
                                                        "time_offset"};
    static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    static const std::regex loop("/dev/loop[0-9]+");
    static const std::regex interval_file("data/[0-9]+_[0-9]+_[^/\"]+");
    // Covers what changes inside longer strings: "/dev/loop7" becomes "/dev/loop<n>", and
    // "data/0_1048576_sda" becomes "data/<interval file>".
    const auto text = [&](const std::string& in) {
        std::string out = std::regex_replace(in, uuid, "<uuid>");
        out = std::regex_replace(out, loop, "/dev/loop<n>");
        return std::regex_replace(out, interval_file, "data/<interval file>");
    };
    if (volatile_keys.count(key) != 0) {
        return "<" + key + ">";
    }
    if (value.isObject()) {
        Json::Value out(Json::objectValue);
        for (const std::string& member : value.getMemberNames()) {
            // Member names are masked too, because maps can be keyed by a changing id. The
            // recursion gets the original name, since that is what the set of volatile keys is
            // compared with.
            out[text(member)] = masked(value[member], member);
        }
        return out;
    }
    if (value.isArray()) {
        // Volumes are snapshotted in no fixed order: log entries are compared as a sorted list.
        std::vector<Json::Value> elements;
        for (const auto& element : value) {
            elements.push_back(masked(element, key == "logs" ? "" : key));
        }
        // Sorted after masking, so that differing times and ids have no influence on the order.
        if (key == "logs") {
            std::sort(elements.begin(), elements.end(), [](const Json::Value& a, const Json::Value& b) {
                return agentbackuputils::JsonUtils::ToString(a) < agentbackuputils::JsonUtils::ToString(b);
            });
        }
        Json::Value out(Json::arrayValue);
        for (auto& element : elements) {
            out.append(std::move(element));
        }
        return out;
    }
    // Has to come before the plain string case: the text is parsed, masked by key like any other
    // object and written back, which a replacement by pattern alone could not do.
    if (value.isString() && key == "message") {
        // Log parameters are JSON text themselves.
        return agentbackuputils::JsonUtils::ToString(masked(parse(value.asString())));
    }
    return value.isString() ? Json::Value(text(value.asString())) : value;
}

// A set, so how often a type was logged is lost; the caller that needs a count goes over the logs
// itself.
std::set<int> logTypes(const snapshot::RunSnapshotResponse& answer)
{
    std::set<int> types;
    for (const auto& log : answer.logs()) {
        types.insert(log.type());
    }
    return types;
}

// Goes through the life of two generations of snapshots: full run, changes on the live volumes,
// transition, incremental run, remap, deletion, and the refusals that follow. The masked first
// answer is compared with a stored one at the end.
TEST_F(SnaptoolOnHost, SnapshotCycle)
{
    run(true, [&](palisor::testing::FakeSnapshotDriver& fake) {
        // The mount map of the host, mounted volumes only, shortest path first.
        const Json::Value map = parse(_tool.action("get_mount_map").out);
        std::set<std::string> mounted;
        for (const auto& entry : map["mount_maps"]) {
            mounted.insert(entry["mount_paths"][0].asString());
        }
        EXPECT_EQ(mounted, (std::set<std::string>{"/", "/data", "/home"}));
        EXPECT_EQ(parse(_tool.run({"--action=get_mount_map", "-l", _tool.work()}).out), map);

        // First run: a full backup.
        const CommandOutput first_output = _tool.action("run_snapshot", jsonOf(runRequest()));
        // Kept in a file because the golden comparison happens after run() has returned.
        palisor::testing::writeFile(_tool.work() + "/first-masked.json",
                                    masked(parse(first_output.out)).toStyledString());
        const auto first = answerOf<snapshot::RunSnapshotResponse>(first_output);
        ASSERT_TRUE(first.success()) << _tool.log();
        const std::set<int> types = logTypes(first);
        // 7001 is logged as a volume starts, 7002 as it finishes. 7011 comes from discovery, since
        // it is also what a run without the driver logs.
        EXPECT_TRUE(types.count(7001) && types.count(7002) && types.count(7011)) << jsonOf(first).toStyledString();
        int starts = 0;
        for (const auto& log : first.logs()) {
            starts += log.type() == 7001 ? 1 : 0;
        }
        EXPECT_EQ(starts, 3);
        os_linux::SnapshotInfo info;
        ASSERT_TRUE(first.snapshot_info().UnpackTo(&info));
        const auto& spec = info.device_spec();
        EXPECT_FALSE(spec.os_name().empty());
        EXPECT_EQ(static_cast<uint64_t>(spec.cpu_number()),
                  procValue("/proc/cpuinfo", std::regex("(?:^|\\n)processor\\s*:")));
        // /proc/meminfo gives kB, so the division by 1024 yields whole MiB, rounded down.
        EXPECT_EQ(static_cast<uint64_t>(spec.memory_size()),
                  procValue("/proc/meminfo", std::regex("MemTotal:\\s+(\\d+) kB")) / 1024);
        EXPECT_TRUE(spec.is_bootable());
        EXPECT_EQ(spec.disk_layout().size(), 2u);
        ASSERT_EQ(snapshotIntervals(info).size(), 3u);
        EXPECT_FALSE(std::filesystem::exists(_tool.work() + "/tmp_output.txt")) << "the moved-aside output has no name";

        const os_linux::DiskImage& root = imageOfMount(info, "/");
        const os_linux::DiskInterval& root_interval = root.intervals(0);
        const os_linux::Image& root_lengths = lengthsOf(info, root.image_name());
        // Measured on the snapshot device and not on the live volume, whose usage may move on
        // while the test runs. The tolerance of one byte only serves the comparison of doubles.
        EXPECT_NEAR(static_cast<double>(root_lengths.used_length()),
                    static_cast<double>(dumpe2fsUsedBytes(root_interval.path())), 1.0);
        // With no earlier snapshot to compare with, the whole volume counts as changed.
        EXPECT_EQ(root_lengths.changed_length(), root_interval.source_end() - root_interval.source_start());
        EXPECT_LE(root_lengths.transfer_length_4k(), root_lengths.transfer_length());
        const os_linux::DiskImage& data = imageOfMount(info, "/data");
        const std::string data_device = data.intervals(0).path();
        const std::vector<bool> xfs_used = palisor::testing::xfsDbUsedBlocks(data_device);
        // For xfs the expected value comes from a map of blocks: the number of used ones times the
        // block size.
        EXPECT_EQ(lengthsOf(info, data.image_name()).used_length(),
                  static_cast<uint64_t>(std::count(xfs_used.begin(), xfs_used.end(), true)) *
                      palisor::testing::xfsDbSuperBlock(data_device).at("blocksize"));
        for (const auto& image : info.disk_images()) {
            for (const auto& interval : image.intervals()) {
                if (interval.type() == os_linux::DISK_INTERVAL_TYPE_FILE) {
                    // The copy is compared with the same byte range of the whole disk, as the
                    // interval's offsets count from the disk's start.
                    EXPECT_EQ(md5Of(interval.path()), md5Of("/dev/" + image.device_name(), interval.disk_start(),
                                                            interval.disk_end() - interval.disk_start()));
                }
            }
        }

        // The snapshot devices keep the frozen bytes while the live volumes change.
        std::map<std::string, std::string> frozen;
        // The digests have to be taken before the writes below; taken afterwards they would prove
        // nothing.
        for (const auto* interval : snapshotIntervals(info)) {
            frozen[interval->path()] = md5Of(interval->path());
        }
        // conv=fsync forces the data out to the device. Left in the page cache it might not reach
        // the volume before the comparison, and the snapshots would look frozen without having
        // been put to the test.
        runChecked({"dd", "if=/dev/urandom", "of=/home/changed", "bs=1M", "count=3", "conv=fsync", "status=none"});
        runChecked({"dd", "if=/dev/urandom", "of=/data/changed", "bs=1M", "count=2", "conv=fsync", "status=none"});
        for (const auto& [path, md5] : frozen) {
            EXPECT_EQ(md5Of(path), md5) << path;
        }

        // Transition, then a second run on top of the first.
        for (const auto* interval : snapshotIntervals(info)) {
            Json::Value request;
            request["snapshot_id"] = interval->snapshot_id();
            EXPECT_EQ(parse(_tool.action("transition_snapshot", request).out)["success"], true);
        }
        // The id has to match the key under which the info is put into the request, because the
        // second answer refers to its base by that number.
        info.set_id(1);
        info.set_version_uuid("version-1");
        info.set_status("complete");
        snapshot::RunSnapshotRequest second_request = runRequest();
        (*second_request.mutable_snapshot_info_list())[1].PackFrom(info);
        Json::Value base_objects;
        for (const auto& image : info.disk_images()) {
            // Images that are not uploaded have no stored object, so they get no base object
            // either.
            if (image.need_upload()) {
                Json::Value& object = base_objects["7/dev-1/data-1/" + image.image_name()];
                object["object_id"] = 100;
                object["target_version_uuid"] = "version-1";
                object["object_uuid"] = "object-" + image.image_name();
            }
        }
        // The field holds JSON as text inside the request, so the object is serialized first.
        second_request.set_base_objects(agentbackuputils::JsonUtils::ToString(base_objects));
        const auto second =
            answerOf<snapshot::RunSnapshotResponse>(_tool.action("run_snapshot", jsonOf(second_request)));
        ASSERT_TRUE(second.success()) << _tool.log();
        os_linux::SnapshotInfo next;
        ASSERT_TRUE(second.snapshot_info().UnpackTo(&next));
        for (const auto& [name, base] : next.base_images()) {
            EXPECT_EQ(base.base_snapshot_id(), 1) << name;
            EXPECT_EQ(base.object_id(), 100u) << name;
        }
        const auto images = std::filesystem::path(kDriverDirectory) / "images";
        for (const auto* interval : snapshotIntervals(next)) {
            const os_linux::DiskInterval* before = nullptr;
            for (const auto* old : snapshotIntervals(info)) {
                // Old and new intervals are paired by volume name, as the snapshot ids differ
                // between the runs. `before` keeps its value on the intervals that do not match.
                before = old->volume_name() == interval->volume_name() ? old : before;
            }
            ASSERT_NE(before, nullptr);
            const uint64_t length = interval->source_end() - interval->source_start();
            // Recomputes the change independently by comparing the two image files in units of
            // 65536 bytes.
            const uint64_t units = palisor::testing::differingUnits(images / (before->snapshot_id() + ".img"),
                                                                    images / (interval->snapshot_id() + ".img"), 65536)
                                       .size();
            const std::string name = imageOfMount(next, interval->mount_path()).image_name();
            const os_linux::Image& lengths = lengthsOf(next, name);
            // Changes are counted in whole units, and the last unit may reach past the volume's
            // end. For a length of 100000 with both units changed, 131072 is capped to 100000.
            EXPECT_EQ(lengths.changed_length(), std::min(units * 65536, length)) << interval->mount_path();
            // Strictly less than the volume, which shows that the second run was incremental and
            // did not fall back to a full one.
            EXPECT_LT(lengths.changed_length(), length) << interval->mount_path();
            EXPECT_LE(lengths.transfer_length_4k(), lengths.changed_length()) << interval->mount_path();
            EXPECT_LE(lengths.transfer_length(), length) << interval->mount_path();
        }
        // The random file on /home is 3 MiB, so at least 48 units of 65536 bytes must differ.
        EXPECT_GE(lengthsOf(next, imageOfMount(next, "/home").image_name()).changed_length(), 3 * kMiB);

        // Remap, need-backup and bootability on the second snapshot info.
        snapshot::RemapSnapshotRequest remap;
        // The second generation is used because the first has been transitioned and has no devices
        // to map.
        remap.mutable_snapshot_info()->PackFrom(next);
        const auto remapped = answerOf<snapshot::RemapSnapshotResponse>(_tool.action("remap_snapshot", jsonOf(remap)));
        EXPECT_TRUE(remapped.success());
        EXPECT_TRUE(remapped.errors().empty());
        os_linux::SnapshotInfo remapped_info;
        ASSERT_TRUE(remapped.snapshot_info().UnpackTo(&remapped_info));
        for (const auto* interval : snapshotIntervals(remapped_info)) {
            EXPECT_EQ(interval->path().rfind("/dev/loop", 0), 0u) << interval->path();
        }
        snapshot::NeedBackupRequest need;
        need.mutable_snapshot_info()->PackFrom(next);
        EXPECT_TRUE(answerOf<snapshot::NeedBackupResponse>(_tool.action("need_backup", jsonOf(need))).need_backup());
        snapshot::UpdateDeviceSpecIsBootableRequest bootable;
        bootable.mutable_snapshot_info()->PackFrom(next);
        // False means that the stored flag already agreed with the host, not that the action
        // failed.
        EXPECT_FALSE(answerOf<snapshot::UpdateDeviceSpecIsBootableResponse>(
                         _tool.action("update_device_spec_is_bootable", jsonOf(bootable)))
                         .updated());

        // Delete everything: the first run's snapshots with one forced failure, then the rest.
        snapshot::DeleteSnapshotsRequest remove;
        for (const auto* interval : snapshotIntervals(info)) {
            remove.add_snapshot_ids(interval->snapshot_id());
        }
        fake.set("deleteSnapshot", "-5");
        EXPECT_FALSE(
            answerOf<snapshot::DeleteSnapshotsResponse>(_tool.action("delete_snapshots", jsonOf(remove))).success());
        // Index 2 is the last of the three ids, so its line in the log shows that the tool went on
        // after the first refusal.
        EXPECT_NE(_tool.log().find("Failed to delete snapshot '" + remove.snapshot_ids(2) + "'"), std::string::npos);
        fake.set("deleteSnapshot", "0");
        // The list still contains the three ids of the first run, whose deletion was refused
        // above, so this call removes both generations.
        for (const auto* interval : snapshotIntervals(next)) {
            remove.add_snapshot_ids(interval->snapshot_id());
        }
        EXPECT_TRUE(
            answerOf<snapshot::DeleteSnapshotsResponse>(_tool.action("delete_snapshots", jsonOf(remove))).success());
        EXPECT_TRUE(std::filesystem::is_empty(images));
        // Other tests attach loop devices meanwhile, perhaps under a name a snapshot gave up: none may still be backed
        // by a snapshot's image.
        const std::string attached = runChecked({"losetup", "--list", "--noheadings", "--output", "BACK-FILE"});
        for (const auto* interval : snapshotIntervals(next)) {
            EXPECT_EQ(attached.find((images / (interval->snapshot_id() + ".img")).string()), std::string::npos)
                << interval->path() << "\n"
                << attached;
        }

        // A removed snapshot cannot be remapped; the answer names the volume.
        const auto gone = answerOf<snapshot::RemapSnapshotResponse>(_tool.action("remap_snapshot", jsonOf(remap)));
        EXPECT_FALSE(gone.success());
        EXPECT_FALSE(gone.not_found_volume_name().empty());

        // Base objects of the wrong JSON type end the run with an error answer, not a crash.
        Json::Value wrong;
        // The number is replaced by a string in one entry; the status stays 0 and the problem is
        // reported in the answer.
        wrong[base_objects.getMemberNames().front()]["object_id"] = "100";
        second_request.set_base_objects(agentbackuputils::JsonUtils::ToString(wrong));
        const CommandOutput refused = _tool.action("run_snapshot", jsonOf(second_request));
        EXPECT_EQ(refused.status, 0);
        EXPECT_FALSE(firstError(parse(refused.out))["error_string"].asString().empty()) << refused.out;
    });

    const std::string golden = std::string(SNAPSHOT_TEST_GOLDEN_DIR) + "/run_snapshot_answer.json";
    const std::string answer = palisor::testing::readFile(_tool.work() + "/first-masked.json");
    // Setting the variable, to any value, rewrites the golden file from this run. The comparison
    // below then passes trivially, so the changed file has to be inspected by hand.
    if (std::getenv("PALISOR_UPDATE_GOLDEN") != nullptr) {
        palisor::testing::writeFile(golden, answer);
    }
    // Both sides are parsed and printed again, so differences in layout do not count.
    EXPECT_EQ(parse(answer).toStyledString(), parse(palisor::testing::readFile(golden)).toStyledString());
}

// A SIGTERM while the plug-in holds the first snapshot only sets the flag: the run completes, and
// the short disk ranges it would have copied into files are left to be read from the disks.
TEST_F(SnaptoolOnHost, TerminationSignalAbortsOnlyTheFileCopies)
{
    run(true, [&](palisor::testing::FakeSnapshotDriver& fake) {
        // Holds startSnapshot for 300 ms. The script below looks every 20 ms, so the signal
        // arrives while the first snapshot is still in progress and before the file copies.
        fake.set("start_delay_ms", "300");
        palisor::testing::writeFile(_tool.work() + "/request.json", jsonOf(runRequest()).toStyledString());
        const std::string calls = std::string(kDriverDirectory) + "/fake-snapshot-driver.calls";
        // The shell waits for the first recorded startSnapshot, signals the tool and reports its status.
        const std::string script = "\"$@\" > answer.json & tool=$!\n"
                                   "until grep -q startSnapshot " +
                                   calls +
                                   " 2>/dev/null; do sleep 0.02; done\n"
                                   "kill -TERM $tool\nwait $tool\n";
        // The final "sh" becomes $0 of the script, so "$@" begins with the tool's path. The
        // relative file names in the arguments work because env has changed to the working
        // directory.
        std::vector<std::string> argv = {"env", "-C", _tool.work(), "sh", "-c", script, "sh"};
        for (const auto& arg : _tool.command({"-a", "run_snapshot", "-P", "request.json", "-l", "."})) {
            argv.push_back(arg);
        }
        const CommandOutput out = runCommand(argv);
        // A process killed by the signal would be reported by the shell as 128 + 15 = 143.
        EXPECT_EQ(out.status, 0) << out.err;
        const auto answer = agentbackuputils::JsonUtils::jsonToProtobuf<snapshot::RunSnapshotResponse>(
            parse(palisor::testing::readFile(_tool.work() + "/answer.json")));
        ASSERT_TRUE(answer.success());
        os_linux::SnapshotInfo info;
        ASSERT_TRUE(answer.snapshot_info().UnpackTo(&info));
        EXPECT_EQ(snapshotIntervals(info).size(), 3u);
        int disk_ranges = 0;
        for (const auto& image : info.disk_images()) {
            for (const auto& interval : image.intervals()) {
                EXPECT_NE(interval.type(), os_linux::DISK_INTERVAL_TYPE_FILE);
                disk_ranges += interval.type() == os_linux::DISK_INTERVAL_TYPE_DISK ? 1 : 0;
            }
        }
        // Makes sure the ranges were kept as disk ranges; without it the loop would also accept an
        // answer that had dropped them.
        EXPECT_GT(disk_ranges, 0);
    });
}

// A failed run still answers with its logs, but without a snapshot info, so a caller must check
// for its presence before unpacking it.
TEST_F(SnaptoolOnHost, WithoutTheDriverTheRunKeepsItsDiscoveryReports)
{
    run(false, [&](palisor::testing::FakeSnapshotDriver&) {
        const auto answer = answerOf<snapshot::RunSnapshotResponse>(_tool.action("run_snapshot", jsonOf(runRequest())));
        EXPECT_FALSE(answer.success());
        EXPECT_FALSE(answer.has_snapshot_info());
        // No 7001 appears, so no volume was even started.
        EXPECT_EQ(logTypes(answer), std::set<int>{7011});
        snapshot::DeleteSnapshotsRequest remove;
        remove.add_snapshot_ids("any");
        EXPECT_FALSE(
            answerOf<snapshot::DeleteSnapshotsResponse>(_tool.action("delete_snapshots", jsonOf(remove))).success());
    });
}

} // namespace
