// The key=value settings file, read with and without quote preservation, its values converted and
// the result written back.
#include "config.h"
#include "orvik/dir_util.h"
#include "palisor/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const palisor::fuzz::ScratchDir dir;
    const orvik::Path file = dir.write("settings.conf", data, size);
    return palisor::fuzz::runReader([&] {
        // Both passes share one runReader call: if the pass without preservation is rejected with
        // a library exception, the preserving pass does not run for that input.
        for (const bool preserve : {false, true}) {
            Config config;
            config.set_preserve(preserve);
            config.read(file.str());
            // The keys are collected first so that the getters run outside the iteration, whatever
            // they do to the entries.
            std::vector<std::string> keys;
            for (const auto& entry : config) {
                keys.push_back(entry.first);
            }
            for (const std::string& key : keys) {
                config.get_int(key);
                config.get_bool(key);
            }
            config.write(dir.file("rewritten.conf").str());
        }
    });
}

namespace {

// The first seed comes from the real writer and covers spaces, both kinds of quote and the lowest
// 32-bit integer. The second is written by hand for syntax around the values: a comment line, a
// blank line, indentation, spaces about the equals sign and a trailing comment.
std::vector<std::string> seeds()
{
    Config config;
    config["plain"] = "value";
    config["number"] = "-2147483648";
    config["flag"] = "true";
    config["spaced"] = "a value with spaces";
    config["double-quoted"] = "it's";
    config["single.quoted"] = "say \"hi\"";
    const palisor::fuzz::ScratchDir dir;
    const orvik::Path file = dir.file("settings.conf");
    config.write(file.str());
    return {orvik::readFile(file), "# comment\n\n  key = \"value\" # trailing\nother=1\n"};
}

} // namespace

PALISOR_FUZZ_SEEDS(seeds);
