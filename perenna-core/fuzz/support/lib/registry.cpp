/*
 * Holds the process-wide list of fuzz targets, filled by Registration constructors and read by the
 * corpus driver.
 */
#include "palisor/fuzz/fuzz_target.h"

namespace palisor::fuzz {

namespace {

std::vector<Target>& targets()
{
    // Created on first use, so registrations work in whatever order the static objects of
    // different files are initialized.
    static std::vector<Target> all;
    return all;
}

} // namespace

const std::vector<Target>& registeredTargets()
{
    return targets();
}

Registration::Registration(const char* name, EntryPoint entry, SeedMaker seeds)
{
    targets().push_back({name, entry, seeds});
}

} // namespace palisor::fuzz
