// What a fuzz target of a stored-file reader needs: its registration with the corpus driver, a
// scratch directory for the file under test and the filter that lets only the libraries' own
// errors through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/path.h"

namespace palisor::fuzz {

using EntryPoint = int (*)(const uint8_t* data, size_t size);
// Small valid files of the target's format, made by the real writer.
using SeedMaker = std::vector<std::string> (*)();

struct Target {
    std::string name;
    EntryPoint entry;
    SeedMaker seeds;
};

// Every target linked into the program, in registration order.
const std::vector<Target>& registeredTargets();

struct Registration {
    Registration(const char* name, EntryPoint entry, SeedMaker seeds);
};

// Runs a reader on hostile input: the libraries' own exception classes are the expected answer to
// a damaged file. Anything else (another exception, a crash, a sanitizer report) is a finding.
template <typename Read> int runReader(const Read& read)
{
    try {
        read();
    } catch (const orvik::exception::Exception&) {
    }
    return 0;
}

// A private directory for the files of one input, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();

    const orvik::Path& path() const { return _path; }
    // The path of a file below the directory; nothing is created.
    orvik::Path file(const std::string& relativePath) const { return orvik::Path(_path).join(relativePath); }
    // Creates the file (and its missing parent directories) below the directory.
    orvik::Path write(const std::string& relativePath, const std::string& bytes) const;
    orvik::Path write(const std::string& relativePath, const uint8_t* data, size_t size) const;

private:
    orvik::Path _path;
};

// Stores the big-endian CRC-32 of image[begin, end), clipped to the image, at `field`: the fix-up
// by which a hostile writer gets its bytes past the checksums and into the parser.
void storeCrc(std::string& image, size_t field, uint64_t begin, uint64_t end);

} // namespace palisor::fuzz

// Registers the seed maker of the target defined in this file with the corpus driver.
#define PALISOR_FUZZ_SEEDS(maker)                                                                                      \
    static const ::palisor::fuzz::Registration palisorFuzzRegistration(PALISOR_FUZZ_NAME, &LLVMFuzzerTestOneInput,     \
                                                                       maker)
