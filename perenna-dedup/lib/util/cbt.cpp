/*
 * Renders a CBT range as text, with its zero flag and the name of its source.
 */
#include "zelmdedup-engine/util/cbt.h"

namespace DedupEngine {

namespace {

const char* sourceName(CBT::Source source)
{
    switch (source) {
    case CBT::Source::None:
        return "None";
    case CBT::Source::LastVersion:
        return "LastVersion";
    case CBT::Source::BackupComposition:
        return "BackupComposition";
    case CBT::Source::BackupTemp:
        return "BackupTemp";
    }
    return "";
}

} // namespace

std::string CBT::str() const
{
    // The end offset is exclusive: offset 4096 with len 8192 prints end offset 12288.
    return "offset[" + std::to_string(offset) + "], end offset[" + std::to_string(offset + len) + "], is_zero[" +
           (isZero ? "1" : "0") + "], source from[" + sourceName(src) + "]";
}

} // namespace DedupEngine
