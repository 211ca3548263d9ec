// Versioned file names: a file rewritten as a whole gets a new name each time, the base name, a
// dot and a decimal sequence id ("bucket.17"); the largest id is the newest version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orvik/path.h"

namespace orvik {

class SequenceIdUtility {
public:
    struct SequenceIdParseResult {
        // Throws InvalidArgument unless the id is present exactly when the position is not npos.
        SequenceIdParseResult(size_t fileNameEndPosition, const std::optional<uint64_t>& sequenceId);

        // The dot that begins the id (the length of the name without it), or npos.
        const size_t fileNameEndPosition;
        const std::optional<uint64_t> sequenceId;
    };

    // The id is whatever follows the last dot, read as strtoull does (leading blanks and a sign
    // accepted); it must use up that whole text. An id beyond 64 bits throws std::out_of_range.
    static SequenceIdParseResult parseSequenceId(const std::string& path);
    // `path` + "." + the decimal id.
    static Path concatSequenceId(const Path& path, uint64_t sequenceID);
    static std::string StripSequenceId(const std::string& path, const SequenceIdParseResult& parseResult);
};

using SeqIdFileVisitor = std::function<void(const Path& path, std::optional<uint64_t> sequenceId)>;

// Calls `func` for every version of `filePathNoSeqID` in its directory, in directory order: the
// bare name (no id) and every "<name>.<id>". Sub-directories are never reported.
void enumFilesWithSequenceId(const Path& filePathNoSeqID, const SeqIdFileVisitor& func);

} // namespace orvik
