/*
 * Runs moveFile() on real files and checks what is left on disk for clone, rename and unlink
 * steps, both on the first run and when a step is replayed. A table gives the starting files and
 * the expected exception and final state, and one loop builds each case in its own directory.
 * Replay matters because a step may already have been carried out, so some missing files that are
 * errors at first count as done later. Two further tests cover the message for an unknown action
 * and the content and mode of a clone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "orvik/exception/exception"
#include "orvik/path.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "support/stored_file.h"
#include "zelmdedup-engine/repository/file_moved.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;

namespace {

using palisor::testing::writeFile;

// The content of a file; nullopt when there is none.
std::optional<std::string> readText(const std::string& path)
{
    if (!std::filesystem::exists(path)) {
        return std::nullopt;
    }
    return palisor::testing::readFile(path);
}

// The source holds "new", the destination "old"; the clone's leftover temporary file holds "tmp".
struct MoveCase {
    const char* name;
    MoveFile::ACTION action;
    // On replay a missing file can mean that the step was already done: SAFE_UNLINK of a missing
    // file throws at first but passes here. A replayed FORCE_CLONE also uses up its source instead
    // of keeping it.
    bool isRollback;
    bool withSource; // srcPath is set and the file exists; unset (empty) for the unlink actions
    bool sourceGone; // srcPath is set but the file does not exist
    bool destination;
    bool sourceTemp;        // srcPath + ".rename_temp" exists
    const char* errorClass; // nullptr: no exception
    // An empty optional means that the destination must not exist at the end, which differs from a
    // file with no content.
    std::optional<std::string> destinationAfter;
    bool sourceAfter;
};

// The same files can end differently by flag alone. FORCE_CLONE on "new" over "old" leaves "new"
// in both places at first, but only in the destination on replay. SAFE_RENAME onto an existing
// file is refused even on replay, since the source is still there and the destination may be
// someone else's data.
const MoveCase kMoveCases[] = {
    {"clone replaces destination, keeps source", MoveFile::FORCE_CLONE, false, true, false, true, false, nullptr, "new",
     true},
    {"clone replayed renames source", MoveFile::FORCE_CLONE, true, true, false, true, false, nullptr, "new", false},
    {"clone replayed without source drops its temporary", MoveFile::FORCE_CLONE, true, false, true, true, true, nullptr,
     "old", false},
    {"clone without source", MoveFile::FORCE_CLONE, false, false, true, true, false, "orvik::exception::FileNotExist",
     "old", false},
    {"force rename replaces destination", MoveFile::FORCE_RENAME, false, true, false, true, false, nullptr, "new",
     false},
    {"force rename without source", MoveFile::FORCE_RENAME, false, false, true, true, false,
     "orvik::exception::FileNotExist", "old", false},
    {"force rename replayed without source is done", MoveFile::FORCE_RENAME, true, false, true, true, false, nullptr,
     "old", false},
    {"safe rename onto missing destination", MoveFile::SAFE_RENAME, false, true, false, false, false, nullptr, "new",
     false},
    {"safe rename onto existing destination", MoveFile::SAFE_RENAME, false, true, false, true, false,
     "orvik::exception::FileExist", "old", true},
    {"safe rename replayed onto existing destination", MoveFile::SAFE_RENAME, true, true, false, true, false,
     "orvik::exception::FileExist", "old", true},
    {"safe unlink", MoveFile::SAFE_UNLINK, false, false, false, true, false, nullptr, std::nullopt, false},
    {"safe unlink of missing file", MoveFile::SAFE_UNLINK, false, false, false, false, false,
     "orvik::exception::FileNotExist", std::nullopt, false},
    {"safe unlink replayed of missing file", MoveFile::SAFE_UNLINK, true, false, false, false, false, nullptr,
     std::nullopt, false},
    {"force unlink of missing file", MoveFile::FORCE_UNLINK, false, false, false, false, false, nullptr, std::nullopt,
     false},
    {"force unlink replayed", MoveFile::FORCE_UNLINK, true, false, false, true, false, nullptr, std::nullopt, false},
    {"unknown action", static_cast<MoveFile::ACTION>(7), false, true, false, true, false,
     "orvik::exception::DedupEngine::DedupException", "old", true},
};

} // namespace

TEST(MoveFileTest, ForwardAndRollbackTable)
{
    for (const MoveCase& c : kMoveCases) {
        SCOPED_TRACE(c.name);
        palisor::testing::TempDir dir;
        const std::string src = dir / "write/file";
        const std::string dst = dir / "file";
        // This is the name under which an interrupted clone leaves its partial copy, so a case can
        // plant such a leftover before the call.
        const std::string srcTemp = src + MOVE_TEMP_SUFFIX;
        std::filesystem::create_directory(dir / "write");
        if (c.withSource) {
            writeFile(src, "new");
        }
        if (c.destination) {
            writeFile(dst, "old");
        }
        if (c.sourceTemp) {
            writeFile(srcTemp, "tmp");
        }
        // An unlink step has an empty source path, while a step whose source has vanished still
        // names it. The two must stay distinct, as the second is an error for a first-time rename.
        const std::string srcPath = c.withSource || c.sourceGone ? src : "";
        const FileMoved step(srcPath, dst, c.action);

        if (c.errorClass == nullptr) {
            EXPECT_NO_THROW(moveFile(step, c.isRollback));
        } else {
            try {
                moveFile(step, c.isRollback);
                ADD_FAILURE() << "nothing thrown";
            } catch (const orvik::exception::Exception& e) {
                EXPECT_EQ(e.getExceptionName(), c.errorClass) << e.what();
            }
        }
        // The files are checked after failures too: a refused step must leave the destination as
        // the table says, not half changed.
        EXPECT_EQ(readText(dst), c.destinationAfter);
        EXPECT_EQ(std::filesystem::exists(src), c.sourceAfter);
        // No temporary file may remain on either side, whether the case succeeds, throws or starts
        // with a leftover.
        EXPECT_FALSE(std::filesystem::exists(srcTemp));
        EXPECT_FALSE(std::filesystem::exists(dst + MOVE_TEMP_SUFFIX));
    }
}

TEST(MoveFileTest, UnknownActionMessage)
{
    // Neither path exists, yet the error must be about the action, so the unknown value is refused
    // before a file error can hide it. The message carries the number itself.
    expectError<orvik::exception::DedupEngine::DedupException>(
        [] { moveFile(FileMoved("/nonexistent/a", "/nonexistent/b", static_cast<MoveFile::ACTION>(9)), false); },
        "impossible case [9]");
}

TEST(MoveFileTest, CloneCopiesContentAndKeepsSourceMode)
{
    palisor::testing::TempDir dir;
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";
    // The content is large enough that a copy which stops after a small first block would show,
    // and the 0600 set next differs from a common default mode, so the mode check cannot pass by
    // chance.
    writeFile(src, std::string(100000, 'x'));
    ::chmod(src.c_str(), 0600);

    moveFile(FileMoved(src, dst, MoveFile::FORCE_CLONE), false);

    EXPECT_EQ(readText(dst), std::string(100000, 'x'));
    EXPECT_EQ(modeOf(dst), 0600u);
}
