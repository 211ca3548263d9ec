/*
 * Puts the library's file and database writers through power cuts, failed calls and kills, and
 * checks what a reader finds afterwards. A DurableWriter bundles a name with three functions: one
 * writes given content, one reads it back, and one lists stray names in the directory. Apart from
 * the first and the last, the tests hand such a bundle to the fixture's expectDurable. Writers
 * that must lose data run with their failures caught in a private list, which shows that the
 * harness can see a loss. The checksum test loops over its own faults instead, as its files may
 * end up partial but must not verify then.
 */
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "file_checksum.h"
#include "orvik/fmt/json.h"
#include "orvik/os/fs_util.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_database.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_seq_id_file.h"
#include "orvik/utility"
#include "os/extended_attributes.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/io_faults.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "scoped_resource/scoped_checksum_fd.h"
#include "support/xattr_refusal.h"

using palisor::testing::DurableWriter;
using palisor::testing::readFile;

namespace {

class DurableWritersTest
    : public palisor::testing::DurableWritersFixture<orvik::os::setIoFaultHook, orvik::setSleepHook> {};

// A writer that renames a new file into place, with or without the syncs of its commit point.
struct RenamingWriter {
    const char* name;
    // Without this sync the new name can reach the disk before the data it refers to, so a cut may
    // leave an empty or short file.
    bool syncsFileBeforeRename;
    // Without this sync the rename itself can be lost, so a cut may undo a write that already
    // returned.
    bool syncsDirectoryAfterRename;
};

// The power-cut table catches a writer that leaves out a commit sync, and passes the one that
// keeps both.
TEST_F(DurableWritersTest, PowerCutsCatchAWriterWithoutItsCommitSyncs)
{
    const std::string path = dir / "file";
    const std::string temp = dir / "file.new";
    for (const RenamingWriter& kind :
         {RenamingWriter{"both syncs", true, true}, RenamingWriter{"no file sync before the rename", false, true},
          RenamingWriter{"no directory sync after the rename", true, false}}) {
        SCOPED_TRACE(kind.name);
        const DurableWriter writer{kind.name,
                                   [&](const std::string& content) {
                                       {
                                           const orvik::ScopedFd out(orvik::Path(temp), O_WRONLY | O_CREAT | O_TRUNC);
                                           out.write(content.data(), content.size());
                                           if (kind.syncsFileBeforeRename) {
                                               out.fsync();
                                           }
                                       }
                                       if (orvik::os::rename(temp.c_str(), path.c_str()) != 0) {
                                           throw std::runtime_error("rename failed");
                                       }
                                       if (kind.syncsDirectoryAfterRename) {
                                           orvik::ScopedFd(orvik::Path(dir.path()), O_RDONLY | O_DIRECTORY).fsync();
                                       }
                                   },
                                   [&] { return readFile(path); },
                                   [&] { return palisor::testing::namesIn(dir.path(), {"file"}); }};
        ::testing::TestPartResultArray failures;
        {
            // Failures raised by expectPowerCutSafe on this thread are collected in failures
            // instead of failing the test. The interceptor's block must end before the checks
            // below, or their own failures would be swallowed too.
            const ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            expectPowerCutSafe(writer);
        }
        const bool complete = kind.syncsFileBeforeRename && kind.syncsDirectoryAfterRename;
        // This works both ways: the complete writer must collect no failure, and an incomplete one
        // must collect at least one.
        EXPECT_EQ(failures.size() == 0, complete);
        for (int i = 0; complete && i < failures.size(); ++i) {
            ADD_FAILURE() << failures.GetTestPartResult(i).message();
        }
    }
}

// One row of a database opened as its owner opens it, written in one transaction.
DurableWriter databaseWriter(const std::string& name, const std::string& path, const char* synchronous)
{
    // Both captures are copies, since the returned writer outlives this call's reference to path.
    // For synchronous only the pointer is copied, so its text must live as long as the writer; the
    // callers here pass literals or null.
    const auto open = [path, synchronous] {
        auto db = orvik::openDurableDb(orvik::Path(path), orvik::Durability::Extra);
        // SQLite keeps this setting per connection and not in the file, so it has to be repeated
        // at every open. Null leaves the level that openDurableDb chose.
        if (synchronous != nullptr) {
            orvik::ScopedStmt(*db, std::string("PRAGMA synchronous = ") + synchronous + ";").step();
        }
        return db;
    };
    return {name,
            [open](const std::string& content) {
                const auto db = open();
                // This runs before the explicit transaction and so commits by itself. A cut
                // between the two can leave a table without its row, which the reader reports as
                // "no row".
                orvik::ScopedStmt(*db, "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT NOT NULL);").step();
                orvik::ScopedTransaction transaction(*db, orvik::TransactionMode::Immediate);
                orvik::ScopedStmt insert(*db, "INSERT OR REPLACE INTO t VALUES (1, ?1);");
                insert.bindText(1, content);
                if (insert.step() != SQLITE_DONE) {
                    throw std::runtime_error(db->errmsg());
                }
                transaction.commit();
            },
            [open] {
                const auto db = open();
                orvik::ScopedStmt select(*db, "SELECT v FROM t WHERE k = 1;");
                if (select.step() != SQLITE_ROW) {
                    throw std::runtime_error("no row");
                }
                return select.getText(0);
            },
            [path] { return palisor::testing::namesIn(std::filesystem::path(path).parent_path(), {"db"}); }};
}

// In rollback-journal mode the journal's removal is the commit point; only a synced removal keeps a commit that
// returned. The durable open passes the table; the weaker settings lose commits to it.
TEST_F(DurableWritersTest, DurableDatabaseKeepsEveryCommitThatReturned)
{
    const std::string path = dir / "db";
    expectDurable(databaseWriter("durable database", path, nullptr));
    // At these levels SQLite does not sync the directory after it deletes the journal. After a cut
    // the journal can be back, and the next open then rolls back a commit that had returned.
    for (const char* weaker : {"FULL", "NORMAL"}) {
        SCOPED_TRACE(weaker);
        std::filesystem::remove(path);
        ::testing::TestPartResultArray failures;
        {
            const ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            expectPowerCutSafe(databaseWriter(weaker, path, weaker));
        }
        EXPECT_GT(failures.size(), 0) << "a lost commit goes unseen";
    }
}

// The writer's last act is commit(). A write that throws leaves the scope without it, and the old
// content is then expected to survive although O_TRUNC was passed.
TEST_F(DurableWritersTest, AtomicFdCommitsWholeOrNotAtAll)
{
    const std::string path = dir / "atomic";
    expectDurable({"atomic fd",
                   [&](const std::string& content) {
                       orvik::ScopedAtomicFd out(orvik::Path(path), O_WRONLY | O_CREAT | O_TRUNC);
                       out.write(content.data(), content.size());
                       out.commit();
                   },
                   [&] { return readFile(path); }, [&] { return palisor::testing::namesIn(dir.path(), {"atomic"}); }});
}

// The content is compared after parsing, so the file's quoting and escapes do not enter the check.
TEST_F(DurableWritersTest, JsonDumpReplacesWholeOrNotAtAll)
{
    const std::string path = dir / "state.json";
    expectDurable({"json dump",
                   [&](const std::string& content) { orvik::fmt::jsonDump(orvik::Path(path), Json::Value(content)); },
                   [&] { return orvik::fmt::to_json(readFile(path)).asString(); },
                   [&] { return palisor::testing::namesIn(dir.path(), {"state.json"}); }});
}

TEST_F(DurableWritersTest, ConfigFileReplacesWholeOrNotAtAll)
{
    const std::string path = dir / "agent.conf";
    expectDurable({"config file",
                   [&](const std::string& content) {
                       Config config;
                       config["value"] = content;
                       // write() reports failure by a non-zero result, which must become an
                       // exception here; otherwise a failed write would look like a finished one.
                       if (config.write(path) != 0) {
                           throw std::runtime_error("config write failed");
                       }
                   },
                   [&] { return Config(path).at("value"); },
                   [&] { return palisor::testing::namesIn(dir.path(), {"agent.conf"}); }});
}

TEST_F(DurableWritersTest, XattrSideFileReplacesWholeOrNotAtAll)
{
    // No extended attributes on this file system: they go to the side file.
    const core_test::ScopedRefusal noAttributes(core_test::Refusal{});
    // The data file is made once, outside the writer, because only its attributes are under test.
    // noAttributes stays in force until the test ends, so reading goes to the side file as well.
    const std::string data = dir / "data";
    palisor::testing::writeFile(data, "data");
    const orvik::os::ExtendedAttributesManager attributes{orvik::Path(data)};
    expectDurable({"xattr side file", [&](const std::string& content) { attributes.setString("tag", content); },
                   [&] { return attributes.getString("tag").first; },
                   [&] {
                       return palisor::testing::namesIn(dir.path(), {"data", ".orvik_data.json"});
                   }});
}

TEST_F(DurableWritersTest, SequenceIdVersionIsWholeOrAbsent)
{
    const orvik::Path base(dir / "bucket");
    palisor::testing::writeFile(base.str(), "");
    const auto newest = [&] { return orvik::getLargestSeqIdPath(base); };
    const auto isVersion = [&](const std::string& name) {
        // Position 7 is just past "bucket.", so "bucket.12" is a version, while "bucket.12.tmp" is
        // not, because its second dot is no digit.
        return name.starts_with("bucket.") && name.find_first_not_of("0123456789", 7) == std::string::npos;
    };
    expectDurable({"sequence-id version",
                   [&](const std::string& content) {
                       const std::string last = newest().basename().str();
                       // For "bucket.9", substr(7) gives "9" and the next id is 10; the bare base
                       // name starts the count at 1.
                       const uint64_t id = last == "bucket" ? 1 : std::stoull(last.substr(7)) + 1;
                       // A version is added and never replaced, hence O_EXCL. The reader follows
                       // the newest version, so a half-written one would hide the good one before
                       // it.
                       orvik::ScopedAtomicFd out(orvik::Path(base.str() + "." + std::to_string(id)),
                                                 O_WRONLY | O_CREAT | O_EXCL);
                       out.write(content.data(), content.size());
                       out.commit();
                   },
                   [&] { return readFile(newest().str()); },
                   [&] {
                       std::vector<std::string> stray = palisor::testing::namesIn(dir.path(), {"bucket"});
                       std::erase_if(stray, isVersion);
                       return stray;
                   }});
}

// Whether the file's recorded checksums vouch for all of it.
bool verifies(const std::string& path)
{
    try {
        return orvik::FileChecksumReader(orvik::Path(path)).verify();
    } catch (const std::exception&) {
        return false;
    }
}

// A file that verifies holds all of what its writer meant, or nothing at all.
void expectNoPartVouchedFor(const std::string& path, const std::string& whole)
{
    if (verifies(path)) {
        const std::string content = readFile(path);
        EXPECT_TRUE(content.empty() || content == whole) << content;
    }
}

// A checksummed file vouches for itself only when every piece was written: never after a failed
// write or a kill, however much of it reached the disk.
TEST_F(DurableWritersTest, ChecksummedFileVerifiesOnlyWhenWhole)
{
    using Call = orvik::os::IoCall;
    const std::vector<std::string> pieces = {"first piece, ", "second piece, ", "last piece"};
    const std::string whole = pieces[0] + pieces[1] + pieces[2];
    // Numbers the files across all the loops. writeWhole opens with O_EXCL, so a reused name would
    // fail at the open and hide the fault being tried.
    int files = 0;
    const auto writeWhole = [&](const std::string& path) {
        orvik::ScopedChecksumFd out(orvik::Path(path), O_WRONLY | O_CREAT | O_EXCL);
        for (const std::string& piece : pieces) {
            out.write(piece.data(), piece.size());
        }
    };
    for (const Call call : {Call::Write, Call::Close}) {
        for (const int error : {ENOSPC, EIO, EINTR}) {
            // Moves the fault one call further each round and stops after the first round in which
            // it did not fire. If the writer made four such calls, rounds 1 to 4 would each hit
            // one and round 5 would run undisturbed.
            for (int n = 1;; ++n) {
                SCOPED_TRACE("call kind " + std::to_string(static_cast<int>(call)) + ", call " + std::to_string(n) +
                             ", errno " + std::to_string(error));
                const std::string path = dir / ("file" + std::to_string(++files));
                // Kept apart from fired because a fault need not stop the writer: an interrupted
                // call may be retried, and the file must then be whole and verify.
                bool written = false;
                bool fired = false;
                {
                    // The injector's block ends before the checks, so their own reads do not run
                    // under it; fired() has to be asked inside the block.
                    palisor::testing::IoFaultInjector<orvik::os::setIoFaultHook> fault(call, n, error);
                    try {
                        writeWhole(path);
                        written = true;
                    } catch (const std::exception&) {
                    }
                    fired = fault.fired();
                }
                if (written) {
                    EXPECT_EQ(readFile(path), whole);
                    EXPECT_TRUE(verifies(path));
                } else {
                    expectNoPartVouchedFor(path, whole);
                }
                if (!fired) {
                    break;
                }
            }
        }
    }
    for (int n = 1;; ++n) {
        SCOPED_TRACE("killed at write " + std::to_string(n));
        const std::string path = dir / ("file" + std::to_string(++files));
        const bool killed = palisor::testing::runKilledAtWrite<orvik::os::setIoFaultHook>(n, [&] { writeWhole(path); });
        expectNoPartVouchedFor(path, whole);
        // A killed writer must not leave a file that is both verified and whole, even at its last
        // write. Together with the check above, a killed file that verifies can only be empty.
        EXPECT_EQ(verifies(path) && readFile(path) == whole, !killed);
        if (!killed) {
            break;
        }
    }
}

} // namespace
