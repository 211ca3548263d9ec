// Indexed variable-length record files: the bodies, then the size block that the header points to.
#include <memory>

#include "engine_image.h"
#include "orvik/dir_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/var_record_file_with_index.h"
#include "zelmdedup-engine/repository/record_header.h"

using namespace DedupEngine;

namespace {

// Makes the CRCs of the record bodies, the size block and the header valid, then walks the file
// with IndexVarRecordIterator and finally jumps to its middle record. The seeds are written by
// IndexVarRecordWrite with the same magic and length limit that the reader is given, so they pass
// as files of this format.
constexpr MagicType Magic = makeMagic("fZvR");
// Shared by writer and reader; the longest seed record, 4096 bytes, sits exactly on this limit.
constexpr size_t MaxRecordLength = 4096;
// Enough steps to pass every record of any seed, few enough to stay fast on a forged count.
constexpr uint32_t MaxSteps = 4096;

// Handed to the iterator as a callback, which opens the header from the descriptor it is given.
std::unique_ptr<IndexVarRecordHeader> loadHeader(const orvik::ScopedFd& fd)
{
    return std::make_unique<IndexVarRecordHeader>(fd, Magic, DefaultVersion(), OpenAction::Read);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string image = engine_fuzz::bytesOf(data, size);
    // The header keeps the size block's offset at 20 and the record count at 8. Capping both at
    // the image size keeps the end of the size block, computed below, from wrapping.
    const uint64_t sizeBlock = std::min<uint64_t>(engine_fuzz::field<uint64_t>(image, 20), image.size());
    const uint64_t records = std::min<uint64_t>(engine_fuzz::field<uint64_t>(image, 8), image.size());
    palisor::fuzz::storeCrc(image, 16, IndexHeader::LENGTH, sizeBlock);
    palisor::fuzz::storeCrc(image, 28, sizeBlock, sizeBlock + IndexVarRecordWrite::REC_SIZE_LEN * records);
    engine_fuzz::fixHeaderCrc(image);
    const palisor::fuzz::ScratchDir dir;
    const orvik::Path file = dir.write("records", image);
    return palisor::fuzz::runReader([&] {
        IndexVarRecordIterator it(file, MaxRecordLength, loadHeader, true);
        for (uint32_t step = 0; !it.isEnd() && step < MaxSteps; ++step) {
            it.data();
            it.advance();
        }
        // An empty file has no middle record to move to. With the five-record seed the index is 5
        // / 2 = 2, a step back after the full walk.
        if (it.size() > 0) {
            it.moveIdxTo(it.size() / 2);
            it.data();
        }
    });
}

namespace {

std::vector<std::string> seeds()
{
    const std::vector<std::vector<std::string>> files = {
        {},
        {"one"},
        {std::string(1000, 'a'), "", "b", std::string(4096, 'c'), "tail"},
    };
    std::vector<std::string> seeds;
    for (const auto& records : files) {
        const palisor::fuzz::ScratchDir dir;
        const orvik::Path file = dir.file("records");
        IndexVarRecordWrite writer(file, std::make_unique<IndexVarRecordHeader>(Magic, 0, 0), MaxRecordLength);
        for (const std::string& record : records) {
            writer.write(record.data(), static_cast<uint32_t>(record.size()));
        }
        // The writer is still alive when the file is read back, so its data must be flushed here
        // and not left to its destructor.
        writer.flush();
        seeds.push_back(orvik::readFile(file));
    }
    return seeds;
}

} // namespace

PALISOR_FUZZ_SEEDS(seeds);
