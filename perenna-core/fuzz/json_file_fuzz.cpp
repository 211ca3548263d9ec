// The JSON file reader, and the member reader that callers apply to whatever it loaded.
#include <json/value.h>

#include "orvik/dir_util.h"
#include "orvik/fmt/json.h"
#include "palisor/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const palisor::fuzz::ScratchDir dir;
    const orvik::Path file = dir.write("value.json", data, size);
    return palisor::fuzz::runReader([&] {
        const Json::Value json = orvik::fmt::jsonLoad(file);
        // A file may hold an array or a bare scalar, and JsonCpp refuses getMemberNames on those
        // with an exception of its own, which runReader would let through as a finding.
        if (json.isObject()) {
            for (const std::string& name : json.getMemberNames()) {
                orvik::fmt::tryGetMemberAsStr(json, name);
            }
        }
        // Repeats the round trip in memory, for values that the file reader accepted.
        orvik::fmt::to_json(orvik::fmt::to_string(json));
    });
}

namespace {

std::vector<std::string> seeds()
{
    // Values at the edges of the format: quotes, a tab, a backslash and a two-byte UTF-8 character
    // in the text, the largest unsigned 64-bit number, and a negative one that is one above the
    // signed minimum.
    Json::Value nested(Json::objectValue);
    nested["name"] = "a \"quoted\" name\twith\\escapes \xc3\xa9";
    nested["count"] = Json::UInt64(18446744073709551615ull);
    nested["offset"] = Json::Int64(-9223372036854775807ll);
    nested["ratio"] = 0.125;
    nested["flag"] = true;
    nested["none"] = Json::Value();
    nested["list"].append(1);
    nested["list"].append("two");
    nested["list"].append(Json::Value(Json::arrayValue));
    Json::Value outer(Json::objectValue);
    outer["inner"] = nested;
    outer["empty"] = Json::Value(Json::objectValue);

    std::vector<std::string> seeds;
    const palisor::fuzz::ScratchDir dir;
    int n = 0;
    // Four shapes of document: nested object, single object, empty array and bare string. The
    // counter gives each its own file, seed0.json to seed3.json, which is read back to obtain the
    // writer's exact bytes.
    for (const Json::Value& value : {outer, nested, Json::Value(Json::arrayValue), Json::Value("text")}) {
        const orvik::Path file = dir.file("seed" + std::to_string(n++) + ".json");
        orvik::fmt::jsonDump(file, value);
        seeds.push_back(orvik::readFile(file));
    }
    return seeds;
}

} // namespace

PALISOR_FUZZ_SEEDS(seeds);
