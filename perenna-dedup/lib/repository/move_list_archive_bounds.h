// The bound check on the stored text archive of a list of file moves, run before the archive
// loader sees the text: the loader sizes strings and the list from the stored numbers before it
// reads what they describe.
#pragma once

#include <string>

namespace orvik {
class Path;
}

namespace DedupEngine {

// DataCorrupt when a string length or the list count in `text` is negative or larger than the
// bytes that follow it. `recordPath` only names the record in the error.
void checkMoveListArchiveBounds(const std::string& text, const orvik::Path& recordPath);

} // namespace DedupEngine
