// The helper library's durable writers under the writer fault table: every failed call of the core's I/O hook and a
// power cut before each step leave the old content or the new, whole.
#include <kst-utils/file-utils.h>
#include <kst-utils/platform/linux/utils.h>

#include <palisor/testing/file_io.h>
#include <palisor/testing/io_faults.h>

#include <orvik/os/fs_util.h>
#include <orvik/utility>

#include <gtest/gtest.h>

#include <string>

namespace {

using palisor::testing::readFile;

class DurableWritersTest
    : public palisor::testing::DurableWritersFixture<orvik::os::setIoFaultHook, orvik::setSleepHook> {};

TEST_F(DurableWritersTest, ReplacedFilesAreWholeOrNotAtAll)
{
    const std::string path = dir / "init.ora";
    expectDurable({"written file", [&](const std::string& content) { KSTUtils::writeFile(path, content); },
                   [&] { return readFile(path); },
                   [&] { return palisor::testing::namesIn(dir.path(), {"init.ora"}); }});
}

TEST_F(DurableWritersTest, CopiedFilesAreWholeOrNotAtAll)
{
    const palisor::testing::TempDir source;
    const std::string from = source / "orapwORCL";
    const std::string path = dir / "orapwORCL";
    expectDurable({"copied file",
                   [&](const std::string& content) {
                       palisor::testing::writeFile(from, content);
                       KSTUtils::copy_file_with_preserve(from, path);
                   },
                   [&] { return readFile(path); },
                   [&] { return palisor::testing::namesIn(dir.path(), {"orapwORCL"}); }});
}

} // namespace
