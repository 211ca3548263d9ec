// Aligned block files: the slot table (the first 8 KiB of the input) and the data area (the rest).
#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "engine_image.h"
#include "orvik/dir_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_mmap.h"
#include "zelmdedup-engine/repository/aligned_io.h"

using namespace DedupEngine;

namespace {

// Splits the input into a slot table and a data area, makes each slot's record CRC match the bytes
// the slot points to, and writes both to scratch files. AlignedFile then reads them back through a
// mapped table and a FileArea, taking the occupied slots in several ways. The seeds come from the
// same two classes opened for writing, joined in the order in which the target splits its input.
constexpr size_t RecordLength = 32;
// Occupied slots read per input: every failed read costs an exception, and a mutated table can
// mark all of them occupied.
constexpr uint32_t MaxSlotsRead = 16;

// A data area in one plain file, as a group's fingerprint store keeps it.
class FileArea : public AlignedIO {
public:
    // The access mode alone decides whether the base is read-only: O_RDWR | O_CREAT masks to
    // O_RDWR, so the seeds' area is writable. The mode 0600 matters only when O_CREAT makes the
    // file.
    FileArea(const orvik::Path& path, int flags) : AlignedIO(GroupID(1, 1024), (flags & O_ACCMODE) == O_RDONLY)
    {
        _pFd = std::make_unique<orvik::ScopedFd>(path, flags | O_CLOEXEC, 0600);
    }
    void pread(char* buf, size_t len, uint32_t offset, bool) override { _pFd->securePread(buf, len, offset); }
    void pwrite(const char* buf, size_t len, uint32_t offset, bool) override { _pFd->pwrite(buf, len, offset); }
};

// Padding a short input with zeros gives the table its full length, so each slot's position can be
// read and its CRC replaced in place.
std::string tableOf(const std::string& input)
{
    std::string table = input.substr(0, AlignedFile::HEADER_LENG);
    table.resize(AlignedFile::HEADER_LENG, '\0');
    return table;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = engine_fuzz::bytesOf(data, size);
    std::string table = tableOf(input);
    const std::string area = input.size() > table.size() ? input.substr(table.size()) : std::string();
    // Each slot's CRC covers its run of records in the data area.
    for (size_t slot = 0; slot < AlignedFile::SLOT_NUM; ++slot) {
        const size_t at = slot * AlignedFile::META_LENG;
        const uint32_t position = engine_fuzz::field<uint32_t>(table, at);
        // The position holds the first block in its upper bits and the record count in its lower
        // ones. Widening to 64 bits before the multiplication keeps a large block number from
        // wrapping to a small offset.
        const uint64_t begin = uint64_t{position >> AlignedFile::Meta::RECORD_NUM_BIT_NUM} * AlignedFile::BLOCK_SIZE;
        const uint64_t length = uint64_t{position & AlignedFile::MAX_REC_NUM} * RecordLength;
        // A run that starts past the area is empty, and substr cuts one that overruns it, so the
        // CRC covers just the bytes present.
        std::string run = begin < area.size() ? area.substr(begin, length) : std::string();
        // The four bytes in front receive the CRC of what follows them and are then copied over
        // the entry's CRC, four for four, so the table keeps its length.
        run.insert(0, 4, '\0');
        palisor::fuzz::storeCrc(run, 0, 4, run.size());
        table.replace(at + AlignedFile::Meta::OFF_RECORD_CRC, 4, run, 0, 4);
    }
    const palisor::fuzz::ScratchDir dir;
    const orvik::Path tablePath = dir.write("table", table);
    const orvik::Path areaPath = dir.write("area", area);
    return palisor::fuzz::runReader([&] {
        orvik::ScopedMmap head(tablePath, 0, AlignedFile::HEADER_LENG, PROT_READ, MAP_SHARED, false, std::nullopt);
        std::unique_ptr<AlignedIO> io = std::make_unique<FileArea>(areaPath, O_RDONLY);
        AlignedFile file(RecordLength, true, head, io, AlignedFile::BLOCK_SIZE);
        uint32_t read = 0;
        for (uint32_t slot = 0; slot < AlignedFile::SLOT_NUM && read < MaxSlotsRead; ++slot) {
            if (!file._cmeta(slot).occupied()) {
                continue;
            }
            ++read;
            // Each way of reading has its own runReader, so a rejected one need not stop the
            // others.
            palisor::fuzz::runReader([&] { file.read(slot, true); });
            palisor::fuzz::runReader([&] { file.findLastOffset(slot); });
            const uint32_t records = file.getRecNum(slot);
            palisor::fuzz::runReader([&] {
                const auto blockCrcs =
                    cal_block_crc(area.data(), std::min<size_t>(area.size(), records * RecordLength));
                file.readAdv(slot, {{0, static_cast<uint16_t>(records / 2)}}, blockCrcs, true);
            });
        }
        file.getOccupiedBitset(0, AlignedFile::SLOT_NUM);
    });
}

namespace {

// Tables and areas as the writer leaves them: runs of a few slots appended in slot order.
std::vector<std::string> seeds()
{
    std::vector<std::string> seeds;
    // With 5 slots, slots 0, 7, 14, 21 and 28 get 40, 80, 120, 160 and 200 records: 600 in all, or
    // 19200 bytes at 32 each.
    for (const uint32_t slots : {1u, 5u}) {
        const palisor::fuzz::ScratchDir dir;
        const orvik::Path tablePath = dir.write("table", std::string(AlignedFile::HEADER_LENG, '\0'));
        const orvik::Path areaPath = dir.file("area");
        {
            // MAP_SHARED carries the new entries to the table file, and the scope ends before
            // either file is read back.
            orvik::ScopedMmap head(tablePath, 0, AlignedFile::HEADER_LENG, PROT_READ | PROT_WRITE, MAP_SHARED, true,
                                   std::nullopt);
            std::unique_ptr<AlignedIO> io = std::make_unique<FileArea>(areaPath, O_RDWR | O_CREAT);
            AlignedFile file(RecordLength, true, head, io, AlignedFile::BLOCK_SIZE);
            for (uint32_t s = 0; s < slots; ++s) {
                const uint32_t records = 40 * (s + 1);
                const std::string run(records * RecordLength, static_cast<char>('a' + s));
                file.append(s * 7, run.data(), records, true);
            }
            file.flush();
        }
        seeds.push_back(orvik::readFile(tablePath) + orvik::readFile(areaPath));
    }
    return seeds;
}

} // namespace

PALISOR_FUZZ_SEEDS(seeds);
