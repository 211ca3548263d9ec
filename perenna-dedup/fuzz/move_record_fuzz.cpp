// The record of a batch of file moves, replayed after an interrupted commit.
#include "engine_image.h"
#include "orvik/dir_util.h"
#include "repository/file_move_record.h"

using namespace DedupEngine;

// Makes the body and header CRCs of a move record valid, stores it under the fixed name in a
// scratch directory and has FileMoveRecordRead list it. The resulting list is dropped: the target
// carries out none of the moves.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string image = engine_fuzz::bytesOf(data, size);
    engine_fuzz::fixJsonFileImage(image);
    const palisor::fuzz::ScratchDir dir;
    dir.write(MOVE_FILE_NAME, image);
    return palisor::fuzz::runReader([&] { FileMoveRecordRead::listAll(dir.path()); });
}

namespace {

std::vector<std::string> seeds()
{
    // An empty batch, paths containing a space, and removals, which have an empty source path.
    const FileMovedList lists[] = {
        {},
        {FileMoved("/w/a b", "/r/a b", MoveFile::SAFE_RENAME), FileMoved("", "/r/old", MoveFile::FORCE_UNLINK)},
        {FileMoved("/w/x", "/r/x", MoveFile::FORCE_CLONE), FileMoved("/w/y", "/r/y", MoveFile::FORCE_RENAME),
         FileMoved("", "/r/z", MoveFile::SAFE_UNLINK)},
    };
    std::vector<std::string> seeds;
    for (const FileMovedList& list : lists) {
        // The record's name is fixed, so each list gets a directory of its own.
        const palisor::fuzz::ScratchDir dir;
        FileMoveRecordWrite::write(dir.path(), list);
        seeds.push_back(orvik::readFile(dir.file(MOVE_FILE_NAME)));
    }
    return seeds;
}

} // namespace

PALISOR_FUZZ_SEEDS(seeds);
