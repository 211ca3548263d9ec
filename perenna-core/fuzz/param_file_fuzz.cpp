// The parameter file by which a large JSON value is handed to another process. Its CRC travels in
// the reference, so the hostile writer hands over the CRC of what it wrote.
#include <json/value.h>

#include "orvik/crc32.h"
#include "orvik/dir_util.h"
#include "orvik/fmt/json.h"
#include "palisor/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const palisor::fuzz::ScratchDir dir;
    const orvik::Path file = dir.write("param", data, size);
    return palisor::fuzz::runReader([&] { orvik::pullParam(file, orvik::crc32(0, data, size), false); });
}

namespace {

std::vector<std::string> seeds()
{
    Json::Value param(Json::objectValue);
    param["job"] = "backup";
    param["paths"].append("/data/a");
    param["paths"].append("/data/b c");
    param["limits"]["bytes"] = Json::UInt64(1) << 40;
    return {orvik::fmt::to_string(param), orvik::fmt::to_string(Json::Value(Json::arrayValue))};
}

} // namespace

PALISOR_FUZZ_SEEDS(seeds);
