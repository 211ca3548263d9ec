/*
 * Checks ScopedMmap, which maps any byte range of a file although mmap itself accepts only
 * page-aligned offsets. The mapping starts at the alignment boundary below the requested offset,
 * and the address handed out is moved forward by the difference. The tests compare mapped bytes
 * with a recognisable file pattern and ask the kernel whether pages are mapped, before and after
 * the map is destroyed. They also cover writing back, read-only maps, refused arguments and moves.
 */
#include "orvik/scoped_resource/scoped_mmap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::Path;
using orvik::ScopedMmap;
using orvik::exception::InvalidArgument;

const size_t PageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// Whether any page of [addr, addr + length) is still mapped in this process.
bool isMapped(const void* addr, size_t length)
{
    // mincore fills in one byte per page, so the length is rounded up: with 4096-byte pages, 4097
    // bytes need two entries. It also requires addr to be page-aligned, which callers must ensure.
    std::vector<unsigned char> residency((length + PageSize - 1) / PageSize);
    return ::mincore(const_cast<void*>(addr), length, residency.data()) == 0 || errno != ENOMEM;
}

const void* pageStartOf(const void* addr)
{
    // The integer division drops the remainder: with 4096-byte pages, address 8200 becomes 8192.
    return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(addr) / PageSize * PageSize);
}

class ScopedMmapTest : public ::testing::Test {
protected:
    // A file whose byte i is i modulo 251, so every offset is recognisable.
    Path makeFile(size_t size, const std::string& name = "data") const
    {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // 251 does not divide the page size, so a mapping that is off by one page shows
            // different bytes. At offset 4096 the value is 80, not 0.
            content[i] = static_cast<char>(i % 251);
        }
        palisor::testing::writeFile(dir / name, content);
        return Path(dir / name);
    }
    static std::string expectedBytes(size_t offset, size_t length)
    {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i) {
            bytes[i] = static_cast<char>((offset + i) % 251);
        }
        return bytes;
    }
    static std::string mappedBytes(const ScopedMmap& map, size_t length)
    {
        return std::string(static_cast<const char*>(map.cget()), length);
    }
    std::string fileContent(const std::string& name = "data") const { return palisor::testing::readFile(dir / name); }

    palisor::testing::TempDir dir;
};

// One range to map. expectedShift is the distance from the start of the mapping to the requested
// byte, and pageSize, when set, replaces the system page size as the alignment.
struct OffsetCase {
    uint64_t fileSize;
    int64_t offset;
    size_t length;
    std::optional<unsigned int> pageSize;
    size_t expectedShift;
};

TEST_F(ScopedMmapTest, AnyOffsetMapsFromTheAlignmentBoundaryBelowIt)
{
    // With 4096-byte pages the third row asks for offset 4000 and ends at 4200, so it crosses into
    // the second page. The fourth row rounds 70000 down to 65536, a shift of 4464.
    const std::vector<OffsetCase> cases = {
        {PageSize, 100, 50, std::nullopt, 100},
        {2 * PageSize, static_cast<int64_t>(PageSize), PageSize, std::nullopt, 0},
        {2 * PageSize, static_cast<int64_t>(PageSize) - 96, 200, std::nullopt, PageSize - 96},
        {70100, 70000, 100, 65536, 70000 - 65536},
        {PageSize, 0, PageSize, std::nullopt, 0},
    };
    for (const OffsetCase& c : cases) {
        SCOPED_TRACE(c.offset);
        const Path file = makeFile(c.fileSize);
        // Kept outside the block so that the address can still be probed once the map is gone.
        const void* mappingStart = nullptr;
        {
            const ScopedMmap map(file, c.offset, c.length, PROT_READ, MAP_SHARED, false, c.pageSize);
            EXPECT_EQ(mappedBytes(map, c.length), expectedBytes(c.offset, c.length));
            // cget points at the requested byte, so taking off the shift gives the address where
            // the mapping begins.
            mappingStart = static_cast<const char*>(map.cget()) - c.expectedShift;
            EXPECT_EQ(pageStartOf(mappingStart), mappingStart);
            EXPECT_TRUE(isMapped(mappingStart, c.expectedShift + c.length));
        }
        // The range includes the shift. In the row with offset 70000 the shift is longer than a
        // 4096-byte page, so unmapping from the requested byte alone would leave a page behind.
        EXPECT_FALSE(isMapped(mappingStart, c.expectedShift + c.length)) << "every page is unmapped";
    }
}

TEST_F(ScopedMmapTest, SyncedWritesReachTheFileThroughEveryConstructor)
{
    makeFile(2 * PageSize);
    const std::string text = "written through the map";
    {
        // The map is destroyed before the file is read back, so its destructor has done its part
        // by then.
        ScopedMmap map(Path(dir / "data"), 10, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, true, std::nullopt);
        EXPECT_FALSE(map.isReadOnly());
        std::memcpy(map.get(), text.data(), text.size());
    }
    EXPECT_EQ(fileContent().substr(10, text.size()), text);

    const orvik::ScopedFd fd(Path(dir / "data"), O_RDWR);
    {
        ScopedMmap map(fd, static_cast<off_t>(PageSize) + 5, 3, PROT_READ | PROT_WRITE, MAP_SHARED, true, std::nullopt);
        EXPECT_EQ(map.getPath(), fd.getPath());
        std::memcpy(map.get(), "abc", 3);
    }
    {
        // The descriptor decides what is mapped, while the path is merely reported back. Using fd
        // again also shows that the previous map left it open.
        ScopedMmap map(fd.get(), Path("for messages"), 0, 2, PROT_READ | PROT_WRITE, MAP_SHARED, false, std::nullopt);
        EXPECT_EQ(map.getPath(), Path("for messages"));
        std::memcpy(map.get(), "xy", 2);
    }
    const std::string content = fileContent();
    EXPECT_EQ(content.substr(PageSize + 5, 3), "abc");
    EXPECT_EQ(content.substr(0, 2), "xy");
    EXPECT_EQ(content.size(), 2 * PageSize) << "a map never changes the file size";
}

TEST_F(ScopedMmapTest, AReadOnlyMapRefusesWritesAndSync)
{
    const Path file = makeFile(PageSize);
    // Leaving out PROT_WRITE is what makes the map read-only. Reading through cget still works,
    // even from the unaligned offset 7.
    const ScopedMmap map(file, 7, 9, PROT_READ, MAP_PRIVATE, false, std::nullopt);
    EXPECT_TRUE(map.isReadOnly());
    EXPECT_EQ(mappedBytes(map, 9), expectedBytes(7, 9));
    try {
        map.get();
        FAIL() << "a read-only map has no writable address";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("get memory for write in ReadOnly mode"), std::string::npos);
    }
}

// One set of constructor arguments that must be refused. Every row throws the same exception type,
// so the message fragment shows which check did the refusing.
struct RefusedCase {
    const char* what;
    int64_t offset;
    size_t length;
    int prot;
    bool blSync;
    std::optional<unsigned int> pageSize;
    const char* message;
};

TEST_F(ScopedMmapTest, BadArgumentsAndShortFilesMapNothing)
{
    const Path file = makeFile(PageSize);
    const int rw = PROT_READ | PROT_WRITE;
    // In the row with length SIZE_MAX, adding the offset 1 wraps around to 0, so comparing that
    // sum with the file size would let it through. The third row is too long by a single byte.
    const std::vector<RefusedCase> cases = {
        {"zero length", 0, 0, PROT_READ, false, std::nullopt, "invalid argument for mmap[0][0]"},
        {"negative offset", -1, 10, PROT_READ, false, std::nullopt, "invalid argument for mmap[-1][10]"},
        {"one byte beyond the end", 1, PageSize, PROT_READ, false, std::nullopt, "file size not enough for mmap["},
        {"offset beyond the end", static_cast<int64_t>(PageSize) + 1, 1, PROT_READ, false, std::nullopt,
         "file size not enough for mmap["},
        {"length that would wrap", 1, SIZE_MAX, PROT_READ, false, std::nullopt, "file size not enough for mmap["},
        {"sync without write", 0, 10, PROT_READ, true, std::nullopt, "sync without write["},
        {"zero page size", 0, 10, rw, false, 0u, "invalid page size[0]"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            ScopedMmap map(file, c.offset, c.length, c.prot, MAP_SHARED, c.blSync, c.pageSize);
            ADD_FAILURE() << "mapped although it must be refused";
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(ScopedMmap(Path(dir / "missing"), 0, 1, PROT_READ, MAP_SHARED, false, std::nullopt),
                 orvik::exception::FileNotExist);
}

TEST_F(ScopedMmapTest, AMovedFromMapUnmapsNothing)
{
    const Path file = makeFile(PageSize);
    // The optional lets the test destroy the source at a chosen moment, while the target is still
    // alive.
    std::optional<ScopedMmap> source(std::in_place, file, 0, 16, PROT_READ | PROT_WRITE, MAP_SHARED, false,
                                     std::nullopt);
    const ScopedMmap target(std::move(*source));
    EXPECT_THROW(source->cget(), InvalidArgument);
    EXPECT_THROW(source->get(), InvalidArgument);
    // Runs the destructor of the moved-from map. Had it kept the address, the target's page would
    // be unmapped here and the checks below would fail.
    source.reset();
    ASSERT_TRUE(isMapped(target.cget(), 16));
    EXPECT_EQ(mappedBytes(target, 16), expectedBytes(0, 16));
}

} // namespace
