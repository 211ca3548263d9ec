// Parses restore read answers and prints their parts for logs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "zelmdedup-engine/restore/chunk_meta.h"
#include "zelmdedup-engine/util/cbt.h"
#include "zelmdedup-engine/util/compress_type.h"

namespace DedupAgent::BackupReader {

// A read answer is a big-endian 32-bit meta length M, M bytes of restore meta and the chunk data;
// returns a copy of the data, its length and the parsed metas.
std::tuple<std::unique_ptr<char[]>, uint32_t, DedupEngine::ChunkMetaList> parseReadStr(const std::string& readStr);

// Each entry's type number followed by ", ".
std::string toStr(const std::vector<DedupEngine::CompressInfo>& compressInfos);
// Each range's text followed by ", "; nothing for no ranges.
std::string toStr(const DedupEngine::CBTList& cbts);
// One error line of the engine log per range.
void logCBTs(const DedupEngine::CBTList& cbts);

} // namespace DedupAgent::BackupReader
