// The restore program of the test tools, run as a child against the stateful loopback backup server: a stored
// version comes back byte for byte into a new image file with its progress shown on the way, and a restore that
// cannot be done leaves no image.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "palisor/testing/command.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "support/backup_fixture.h"

namespace {

using agent_test::MiB;

// One parsed progress line. The numbers are those the program printed, so they carry its rounding
// and only compare exactly with each other, not with the real image size.
struct ProgressLine {
    double seconds;
    double doneMiB;
    double totalMiB;
    int percent;
};

// The progress lines of the program's output, in order; other lines are left out.
std::vector<ProgressLine> progressLines(const std::string& out)
{
    // The rate at the end must be there but is not captured. For example "2.0s  restored 4.0 of
    // 8.0 MiB (50%), 2.0 MiB/s" gives 2.0, 4.0, 8.0 and 50. A line with anything before or after
    // this form is skipped, since regex_match needs the whole line.
    static const std::regex line(R"(^ *([0-9.]+)s  restored ([0-9.]+) of ([0-9.]+) MiB \(([0-9]+)%\), [0-9.]+ MiB/s$)");
    std::vector<ProgressLine> lines;
    std::istringstream in(out);
    std::smatch match;
    for (std::string text; std::getline(in, text);) {
        if (std::regex_match(text, match, line)) {
            lines.push_back({std::stod(match[1]), std::stod(match[2]), std::stod(match[3]), std::stoi(match[4])});
        }
    }
    return lines;
}

// Gives each test a server that already holds one version of vm/disk.img, whose bytes stay in
// _image for comparison.
class RestoreVersionProgram : public agent_test::BackupFixture {
protected:
    void SetUp() override
    {
        startServer();
        makeRepository(false);
        _image = agent_test::mixedImage(8 * MiB);
        // 8 MiB less 1000 bytes is 8387608 bytes, so the image ends off a MiB boundary and the
        // restore has to get a shorter tail right.
        _image.bytes.resize(_image.bytes.size() - 1000);
        // The integer division gives the index of the unit in which the shortened image now ends.
        // That unit must not stay listed as a hole; erasing an index that is not listed changes
        // nothing.
        _image.holeUnits.erase(_image.bytes.size() / agent_test::SourceImage::HoleUnit);
        {
            // The inner block ends the stream's life before the stored buckets are copied.
            Stream stream = connect();
            backup(*stream.state, "vm/disk.img", _image);
        }
        // The buckets have to be in the pool directory before the service is told to serve them
        // from there.
        palisor::testing::copyBucketsFromDataChannel(stored("vm/disk.img"), _server->dataChannel(), _sequenceIds,
                                                     _pool.path());
        _service->serveBucketsFrom(_pool.path());
    }
    palisor::testing::CommandOutput run(const std::string& path, const std::string& out) const
    {
        return palisor::testing::runCommand({PALISOR_RESTORE_VERSION_BIN, "--server",
                                             "127.0.0.1:" + std::to_string(_server->port()), "--path", path, "--out",
                                             out});
    }

    agent_test::SourceImage _image;
    palisor::testing::TempDir _out;
};

TEST_F(RestoreVersionProgram, AStoredVersionComesBackByteForByteIntoANewPrivateImageWithItsProgressShown)
{
    const std::string image = _out / "restored.img";
    const auto result = run("vm/disk.img", image);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(palisor::testing::readFile(image), _image.bytes);
    struct stat info {};
    ASSERT_EQ(::stat(image.c_str(), &info), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
    // any bit beyond owner read and write fails.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The closing line also marks where the progress output ends. If it is missing, npos makes the
    // substr below take the whole output.
    const size_t closing = result.out.find("restored vm/disk.img: " + std::to_string(_image.size()) + " bytes in ");
    EXPECT_NE(closing, std::string::npos) << result.out;

    const std::vector<ProgressLine> lines = progressLines(result.out.substr(0, closing));
    ASSERT_FALSE(lines.empty()) << result.out;
    const double imageMiB = static_cast<double>(_image.size()) / MiB;
    for (size_t i = 0; i < lines.size(); ++i) {
        // 8387608 bytes are about 7.999 MiB; a printed 8.0 is off by less than 0.001, well within
        // the tolerance.
        EXPECT_NEAR(lines[i].totalMiB, imageMiB, 0.05) << result.out;
        EXPECT_LE(lines[i].doneMiB, lines[i].totalMiB) << result.out;
        if (i > 0) {
            // Neighbouring lines may be equal, because rounding can hide a small advance; only a
            // step back is wrong.
            EXPECT_GE(lines[i].seconds, lines[i - 1].seconds) << result.out;
            EXPECT_GE(lines[i].doneMiB, lines[i - 1].doneMiB) << result.out;
            EXPECT_GE(lines[i].percent, lines[i - 1].percent) << result.out;
        }
    }
    // Lines showing just 0% and 100% would not do: one has to come from the middle of the restore.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const ProgressLine& line) { return line.percent > 0 && line.percent < 100; }))
        << "shown on the way: " << result.out;
    EXPECT_EQ(lines.back().percent, 100) << result.out;
    // Exact equality of doubles holds here because both are parsed from printed text, and the same
    // digits give the same value.
    EXPECT_EQ(lines.back().doneMiB, lines.back().totalMiB) << result.out;
}

TEST_F(RestoreVersionProgram, ARestoreThatCannotBeDoneFailsAndLeavesNoImage)
{
    const std::string existing = _out / "existing.img";
    palisor::testing::writeFile(existing, "kept");
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int status;
        std::string error;
        // The path that must not exist after the run; empty skips that check, as for the image
        // that was there beforehand.
        std::string image;
    };
    const std::string port = std::to_string(_server->port());
    // Several cases share this path, so an image left by one would also be in the way of the next
    // ones.
    const std::string fresh = _out / "fresh.img";
    const Case cases[] = {
        {"a version the server does not hold",
         {"--server", "127.0.0.1:" + port, "--path", "vm/none.img", "--out", fresh},
         1,
         "restore of vm/none.img failed: ",
         fresh},
        {"an image that exists already",
         {"--server", "127.0.0.1:" + port, "--path", "vm/disk.img", "--out", existing},
         1,
         "cannot create " + existing + ": File exists",
         ""},
        {"a server without a port",
         {"--server", "127.0.0.1", "--path", "vm/disk.img", "--out", fresh},
         2,
         "usage: ",
         fresh},
        {"a CA file that cannot be read",
         {"--server", "127.0.0.1:" + port, "--ca", _out / "none.pem", "--path", "vm/disk.img", "--out", fresh},
         1,
         "cannot read " + (_out / "none.pem"),
         fresh},
    };
    for (const Case& test : cases) {
        std::vector<std::string> argv{PALISOR_RESTORE_VERSION_BIN};
        argv.insert(argv.end(), test.argv.begin(), test.argv.end());
        const auto result = palisor::testing::runCommand(argv);
        EXPECT_EQ(result.status, test.status) << test.name;
        EXPECT_NE(result.err.find(test.error), std::string::npos) << test.name << ": " << result.err;
        if (!test.image.empty()) {
            EXPECT_FALSE(std::filesystem::exists(test.image)) << test.name;
        }
    }
    // Checked after all cases: the refused restore must neither truncate nor remove the file it
    // found.
    EXPECT_EQ(palisor::testing::readFile(existing), "kept");
}

} // namespace
