#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "orvik/config.h"
#include "orvik/fmt/json.h"
#include "orvik/os/extended_attributes.h"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_seq_id_file.h"
#include "orvik/utility"
#include "palisor/testing/file_io.h"
#include "palisor/testing/io_faults.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"

using palisor::testing::DurableWriter;
using palisor::testing::readFile;

namespace {

// Names in `dir` other than `kept`, sorted.
std::vector<std::string> namesBeside(const std::string& dir, const std::vector<std::string>& kept)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file system without extended attributes, so that attributes go to the side file.
orvik::os::XattrCalls withoutXattrs()
{
    orvik::os::XattrCalls calls = orvik::os::systemXattrCalls();
    calls.set = [](const char*, const char*, const void*, size_t, int) {
        errno = EOPNOTSUPP;
        return -1;
    };
    calls.get = [](const char*, const char*, void*, size_t) -> ssize_t {
        errno = EOPNOTSUPP;
        return -1;
    };
    return calls;
}

class DurableWritersTest : public ::testing::Test {
protected:
    void expectDurable(const DurableWriter& writer)
    {
        palisor::testing::expectDurableUnderFaults<orvik::os::setIoFaultHook>(writer);
    }

    palisor::testing::TempDir dir;
    // Retries after an I/O error wait through the sleep hook: no test waits for real.
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
};

TEST_F(DurableWritersTest, AtomicFdCommitsWholeOrNotAtAll)
{
    const std::string path = dir / "atomic";
    expectDurable({"atomic fd",
                   [&](const std::string& content) {
                       orvik::ScopedAtomicFd out(orvik::Path(path), O_WRONLY | O_CREAT | O_TRUNC);
                       out.write(content.data(), content.size());
                       out.commit();
                   },
                   [&] { return readFile(path); }, [&] { return namesBeside(dir.path(), {"atomic"}); }});
}

TEST_F(DurableWritersTest, JsonDumpReplacesWholeOrNotAtAll)
{
    const std::string path = dir / "state.json";
    expectDurable({"json dump",
                   [&](const std::string& content) { orvik::fmt::jsonDump(orvik::Path(path), Json::Value(content)); },
                   [&] { return orvik::fmt::to_json(readFile(path)).asString(); },
                   [&] { return namesBeside(dir.path(), {"state.json"}); }});
}

TEST_F(DurableWritersTest, ConfigFileReplacesWholeOrNotAtAll)
{
    const std::string path = dir / "agent.conf";
    expectDurable({"config file",
                   [&](const std::string& content) {
                       Config config;
                       config["value"] = content;
                       if (config.write(path) != 0) {
                           throw std::runtime_error("config write failed");
                       }
                   },
                   [&] { return Config(path).at("value"); }, [&] { return namesBeside(dir.path(), {"agent.conf"}); }});
}

TEST_F(DurableWritersTest, XattrSideFileReplacesWholeOrNotAtAll)
{
    const orvik::os::XattrCalls previous = orvik::os::setXattrCalls(withoutXattrs());
    const std::string data = dir / "data";
    palisor::testing::writeFile(data, "data");
    const orvik::os::ExtendedAttributesManager attributes{orvik::Path(data)};
    expectDurable({"xattr side file", [&](const std::string& content) { attributes.setString("tag", content); },
                   [&] { return attributes.getString("tag").first; },
                   [&] {
                       return namesBeside(dir.path(), {"data", ".orvik_data.json"});
                   }});
    orvik::os::setXattrCalls(previous);
}

TEST_F(DurableWritersTest, SequenceIdVersionIsWholeOrAbsent)
{
    const orvik::Path base(dir / "bucket");
    palisor::testing::writeFile(base.str(), "");
    const auto newest = [&] { return orvik::getLargestSeqIdPath(base); };
    const auto isVersion = [&](const std::string& name) {
        return name.starts_with("bucket.") && name.find_first_not_of("0123456789", 7) == std::string::npos;
    };
    expectDurable({"sequence-id version",
                   [&](const std::string& content) {
                       const std::string last = newest().basename().str();
                       const uint64_t id = last == "bucket" ? 1 : std::stoull(last.substr(7)) + 1;
                       orvik::ScopedAtomicFd out(orvik::Path(base.str() + "." + std::to_string(id)),
                                                 O_WRONLY | O_CREAT | O_EXCL);
                       out.write(content.data(), content.size());
                       out.commit();
                   },
                   [&] { return readFile(newest().str()); },
                   [&] {
                       std::vector<std::string> stray = namesBeside(dir.path(), {"bucket"});
                       std::erase_if(stray, isVersion);
                       return stray;
                   }});
}

} // namespace
