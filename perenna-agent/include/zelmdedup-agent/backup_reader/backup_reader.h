#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "zelmdedup-engine/restore/chunk_meta.h"

namespace DedupAgent::BackupReader {

// A read answer is a big-endian 32-bit meta length M, M bytes of restore meta and the chunk data;
// returns a copy of the data, its length and the parsed metas.
std::tuple<std::unique_ptr<char[]>, uint32_t, DedupEngine::ChunkMetaList> parseReadStr(const std::string& readStr);

} // namespace DedupAgent::BackupReader
