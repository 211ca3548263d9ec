/*
 * Handles file names that carry a decimal id after their last dot, such as "index.12".
 * parseSequenceId finds the id and where the base name ends, StripSequenceId cuts there, and
 * concatSequenceId builds such a name. enumFilesWithSequenceId combines the first two to visit the
 * files in one directory that share a base name.
 */
#include "orvik/util/sequence_id.h"

#include <stdexcept>

#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace orvik {

using SequenceIdParseResult = SequenceIdUtility::SequenceIdParseResult;

// Keeps position and id together: either both are set, or the position is npos and the id is
// nullopt. StripSequenceId relies on this.
SequenceIdParseResult::SequenceIdParseResult(size_t fileNameEndPosition, const std::optional<uint64_t>& sequenceId)
    : fileNameEndPosition(fileNameEndPosition), sequenceId(sequenceId)
{
    if (sequenceId.has_value() && fileNameEndPosition == std::string::npos) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "Invalid non-nullopt sequenceId [%lu] with npos as fileNameEndPosition",
                    static_cast<unsigned long>(*sequenceId));
    }
    if (!sequenceId.has_value() && fileNameEndPosition != std::string::npos) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid nullopt sequenceId with fileNameEndPosition [%zu]",
                    fileNameEndPosition);
    }
}

// Only the text after the last dot counts: "a.b.7" gives position 3 and id 7, while "a.b" gives no
// id.
SequenceIdParseResult SequenceIdUtility::parseSequenceId(const std::string& path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        return {std::string::npos, std::nullopt};
    }
    const std::string idText = path.substr(dot + 1);
    size_t consumed = 0;
    uint64_t id = 0;
    try {
        id = std::stoull(idText, &consumed, 10);
    } catch (const std::invalid_argument&) {
        return {std::string::npos, std::nullopt};
    } catch (const std::out_of_range&) {
        // More digits than 64 bits hold: a name, not a sequence id.
        return {std::string::npos, std::nullopt};
    }
    // stoull stops at the first character that is not a digit: "12ab" consumes 2 of 4 characters
    // and so is not an id.
    if (consumed != idText.size()) {
        return {std::string::npos, std::nullopt};
    }
    return {dot, id};
}

Path SequenceIdUtility::concatSequenceId(const Path& path, uint64_t sequenceID)
{
    Path versioned(path);
    versioned.concat("." + std::to_string(sequenceID));
    return versioned;
}

std::string SequenceIdUtility::StripSequenceId(const std::string& path, const SequenceIdParseResult& parseResult)
{
    // Without an id the position is npos, and substr then returns the whole path.
    return path.substr(0, parseResult.fileNameEndPosition);
}

void enumFilesWithSequenceId(const Path& filePathNoSeqID, const SeqIdFileVisitor& func)
{
    const std::string fileNameWanted = filePathNoSeqID.basename().str();
    const Path basePath = filePathNoSeqID.dirname();
    ScopedDir dir(basePath);
    while (true) {
        const auto [name, isDir] = dir.readEntry();
        // An empty name marks the end of the listing.
        if (name.empty()) {
            return;
        }
        // A cheap prefix filter before parsing. It is not enough alone: "index10.3" passes for
        // "index" and is dropped by the exact comparison below.
        if (isDir || name.compare(0, fileNameWanted.size(), fileNameWanted) != 0) {
            continue;
        }
        const SequenceIdParseResult parsed = SequenceIdUtility::parseSequenceId(name);
        if (SequenceIdUtility::StripSequenceId(name, parsed) != fileNameWanted) {
            continue;
        }
        // A file named exactly like the base, with no id, is visited too and gets nullopt.
        func(Path(basePath).join(name), parsed.sequenceId);
    }
}

} // namespace orvik
