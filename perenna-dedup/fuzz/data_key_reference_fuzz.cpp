// The bucket reference ranges of a data key file (its .drf record file), as the key lookup reads them.
#include <filesystem>
#include <list>

#include "engine_image.h"
#include "orvik/dir_util.h"
#include "repository/data_key_file.h"
#include "repository/data_key_reference.h"
#include "repository/data_key_writer.h"
#include "zelmdedup-engine/repository/file_moved.h"

using namespace DedupEngine;

namespace {

// Makes the record and header CRCs of a reference file image valid, stores it where DataKeyRef
// looks below its directory, and looks up a few addresses for key 0. The seeds take the whole
// write path: a key and its ranges are staged by DataKeyWriter, then moved into the key directory.
const std::string ReferenceFile = std::string(DATAKEY_DIRNAME) + "/0" + DATAKEY_REFERENCE_EXTENSION;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string image = engine_fuzz::bytesOf(data, size);
    const uint64_t records = engine_fuzz::field<uint64_t>(image, DataKeyHeader::OFF_REC_NUM);
    // Comparing before multiplying keeps a forged count from overflowing: a count above the image
    // size is replaced by that size, and a smaller one gives a small product.
    const uint64_t recordBytes = records > image.size() ? image.size() : records * RangeRecord::size();
    palisor::fuzz::storeCrc(image, DataKeyHeader::OFF_REC_CRC, IndexHeader::LENGTH, IndexHeader::LENGTH + recordBytes);
    // The record CRC just stored lies in the header, so the header's own CRC has to follow it.
    engine_fuzz::fixHeaderCrc(image);
    const palisor::fuzz::ScratchDir dir;
    dir.write(ReferenceFile, image);
    return palisor::fuzz::runReader([&] {
        DataKeyRef reference(dir.path());
        // The lowest address, one with bit 40 set above a low part of 100, and one with all of its
        // low 48 bits set.
        for (const uint64_t addrId : {uint64_t{0}, (uint64_t{1} << 40) | 100, ~uint64_t{0} >> 16}) {
            reference.include(0, addrId);
        }
    });
}

namespace {

std::vector<std::string> seeds()
{
    std::vector<std::string> seeds;
    for (const uint64_t runs : {1, 3}) {
        const palisor::fuzz::ScratchDir dir;
        const orvik::Path encDir = dir.file("encrypt");
        const orvik::Path stage = dir.file("stage");
        std::filesystem::create_directories(encDir.str());
        std::filesystem::create_directories(stage.str());
        DataKeyWriter writer(encDir, stage);
        writer.addEncryptedKey({DataKeyInfo(0, std::string(ENC_DATA_KEY_SIZE, 'k'))});
        for (uint64_t i = 0; i < runs; ++i) {
            // With three runs the ranges are 1: 0 to 70000, 2: 100 to 140100 and 3: 200 to 210200.
            writer.addBucketReference(0, {static_cast<uint8_t>(i + 1), 100 * i, 100 * i + 70000 * (i + 1)});
        }
        const DataKeyTempFile staged = writer.flush();
        staged.getCommitFile(encDir, stage);
        FileMovedList moves;
        staged.getFileMoved(encDir, stage, moves);
        // The flushed files are still in the stage directory; the reference file can be read below
        // encDir only after these moves.
        for (const FileMoved& move : moves) {
            moveFile(move, false);
        }
        seeds.push_back(orvik::readFile(orvik::Path(encDir).join(ReferenceFile)));
    }
    return seeds;
}

} // namespace

PALISOR_FUZZ_SEEDS(seeds);
