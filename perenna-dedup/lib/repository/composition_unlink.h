// Unlinking deleted files: every deleted record's chunk maps are read in parallel and each extent
// they touch loses one reference; erasing a record releases its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/composition_file.h"
#include "zelmdedup-engine/repository/composition_format.h"
#include "zelmdedup-engine/util/extent_set.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

class IoHelper;
class ServerRepository;

// (extents whose count reached zero, groups whose tables were rewritten, blocks unlinked). The
// tables are written to the repository's unlink pool; a failed call leaves that pool as it found
// it, so a rerun starts from the same counts.
std::tuple<ExtentSet, std::set<GroupID>, uint64_t> unlinkByComposition(const ServerRepository& repo,
                                                                       const std::set<CompAddress>& compList,
                                                                       const std::shared_ptr<IoHelper>& ioHelper);

// (single extents of buckets that keep other references, whole buckets without any).
std::pair<ExtentSet, BucketSet> extractDeletedSets(const orvik::Path& poolPath, const ExtentSet& delExtSet);

class CompositionUnlink {
public:
    CompositionUnlink(const orvik::Path& comPath, uint8_t streamID, uint64_t sessID);

    // Checks the record at `headOff` and releases the storage of everything after its head.
    void erase(uint64_t headOff);

private:
    CompositionFile _file;
    const CompMajor _major;
};

} // namespace DedupEngine
