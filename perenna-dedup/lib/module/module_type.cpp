#include "zelmdedup-engine/module/module.h"

#include <array>

#include "orvik/exception/throw.h"

namespace DedupAgent {

std::string strModuleType(ModuleType type)
{
    static constexpr std::array<const char*, static_cast<size_t>(ModuleType::MAX)> Names = {
        "WRITE_DATA",  "CHUNK",  "BUF_CHUNK", "BUF_FILE_JOB", "LAST_VER_DEDUP", "TRANSLATE",
        "DEDUP",       "CLONE",  "ADDRESS",   "COMPRESS",     "BUF_COMPRESS",   "ENCRYPT",
        "BUF_ENCRYPT", "BUCKET", "UPLOAD",    "BUF_UPLOAD",   "VYRE_UPDATE",    "SAMPLING"};
    const auto index = static_cast<size_t>(type);
    if (index >= Names.size()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "unknown module type [%d]", static_cast<int>(type));
    }
    return Names[index];
}

} // namespace DedupAgent
