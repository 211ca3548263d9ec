#include "palisor/testing/fake_snapshot_driver.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "../fake-snapshot-driver/live_snapshots.h"
#include "../fake-snapshot-driver/loop_keeper.h"
#include "palisor/testing/file_io.h"

namespace palisor::testing {

namespace {

const char* const kEntryPoints[] = {"initLib",
                                    "releaseLib",
                                    "startSnapshot",
                                    "doneSnapshot",
                                    "deleteSnapshot",
                                    "getChangedBitmap",
                                    "getSnapshotStatus",
                                    "getSnapshotDevice",
                                    "getSnapshotMetaFile",
                                    "shouldStopSnapshotAndKeepCBT"};

std::string jsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

void setMode(const std::string& path, mode_t mode)
{
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("chmod " + path + " failed");
    }
}

} // namespace

FakeSnapshotDriver::~FakeSnapshotDriver()
{
    fake_snapshot_driver::LiveSnapshots(_directory).detachAll();
}

std::string fakeSnapshotDriverBuildPath()
{
    return PALISOR_FAKE_SNAPSHOT_DRIVER_LIBRARY;
}

FakeSnapshotDriver::FakeSnapshotDriver(const std::string& directory)
    : _directory(directory), _library(directory + "/libfakesnap.so")
{
    if (!std::filesystem::exists(directory)) {
        std::filesystem::create_directories(directory);
        setMode(directory, 0755);
    }
    std::filesystem::copy_file(fakeSnapshotDriverBuildPath(), _library,
                               std::filesystem::copy_options::overwrite_existing);
    setMode(_library, 0755);
    _loops = std::make_unique<fake_snapshot_driver::LoopKeeper>(directory);
}

void FakeSnapshotDriver::set(const std::string& key, const std::string& value)
{
    std::ofstream(_directory + "/fake-snapshot-driver.state", std::ios::app) << key << '=' << value << '\n';
}

std::vector<std::string> FakeSnapshotDriver::calls() const
{
    return readLines(_directory + "/fake-snapshot-driver.calls");
}

std::string FakeSnapshotDriver::driverInfoJson(const std::map<std::string, std::optional<std::string>>& overrides) const
{
    std::map<std::string, std::optional<std::string>> members = {
        {"path", _library}, {"name", "fakesnap"}, {"version", "1.0.0"}};
    for (const char* entry : kEntryPoints) {
        members[entry] = entry;
    }
    for (const auto& [key, value] : overrides) {
        members[key] = value;
    }
    std::ostringstream json;
    json << "{";
    const char* separator = "";
    for (const auto& [key, value] : members) {
        if (value) {
            json << separator << "\n  " << jsonString(key) << ": " << jsonString(*value);
            separator = ",";
        }
    }
    json << "\n}\n";
    return json.str();
}

void FakeSnapshotDriver::writeDriverInfo(const std::map<std::string, std::optional<std::string>>& overrides,
                                         const std::string& path) const
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << driverInfoJson(overrides);
}

} // namespace palisor::testing
