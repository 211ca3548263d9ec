#include "os-facts.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>

namespace agentbackuputils::osfacts {

namespace {

constexpr size_t kMaxValueLength = 1023;

// The text after `key` up to the first white space, as scanf's "%s" would take it.
bool valueAfter(const std::string& line, const std::string& key, std::string& value)
{
    if (line.compare(0, key.size(), key) != 0) {
        return false;
    }
    size_t begin = key.size();
    while (begin < line.size() && std::isspace(static_cast<unsigned char>(line[begin]))) {
        ++begin;
    }
    size_t end = begin;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) {
        ++end;
    }
    value = line.substr(begin, std::min(end - begin, kMaxValueLength));
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    return true;
}

int integerPart(const std::string& text)
{
    const double number = std::strtod(text.c_str(), nullptr);
    const double whole = std::floor(number);
    // NaN and values outside int give 0.
    return whole >= INT_MIN && whole <= INT_MAX ? static_cast<int>(whole) : 0;
}

struct DistroNames {
    std::string fallback;
    std::map<int, std::string> by_version;
};

DistroNames numbered(const std::string& prefix, int first, int last)
{
    DistroNames names{prefix, {}};
    for (int v = first; v <= last; ++v) {
        names.by_version[v] = prefix + " " + std::to_string(v);
    }
    return names;
}

const std::map<std::string, DistroNames>& distroTable()
{
    static const std::map<std::string, DistroNames> table = {
        {"ubuntu",
         {"Ubuntu",
          {{16, "Ubuntu 16.04"},
           {18, "Ubuntu 18.04"},
           {20, "Ubuntu 20.04"},
           {22, "Ubuntu 22.04"},
           {24, "Ubuntu 24.04"}}}},
        {"centos",
         {"CentOS", {{4, "CentOS 4/5"}, {6, "CentOS 6"}, {7, "CentOS 7"}, {8, "CentOS 8"}, {9, "CentOS Stream 9"}}}},
        {"rhel", numbered("RedHat Enterprise", 2, 10)},
        {"sles",
         {"SUSE Enterprise",
          {{8, "SUSE Enterprise 8/9"},
           {10, "SUSE Enterprise 10"},
           {11, "SUSE Enterprise 11"},
           {12, "SUSE Enterprise 12"},
           {15, "SUSE Enterprise 15"},
           {16, "SUSE Enterprise 16"}}}},
        {"fedora", numbered("RedHat Fedora", 30, 40)},
        {"debian", numbered("Debian", 4, 13)},
        {"ol", {"Oracle", {{4, "Oracle 4"}, {6, "Oracle 6"}, {7, "Oracle 7"}, {8, "Oracle 8"}, {9, "Oracle 9"}}}},
    };
    return table;
}

} // namespace

void parseOsRelease(std::istream& in, std::string& id, int& version)
{
    bool found_id = false;
    bool found_version = false;
    std::string line;
    std::string value;
    while (!(found_id && found_version) && std::getline(in, line)) {
        if (valueAfter(line, "VERSION_ID=", value)) {
            version = integerPart(value);
            found_version = true;
        } else if (valueAfter(line, "ID=", value)) {
            id = value;
            found_id = true;
        }
    }
}

std::string mapOsDistro(const std::string& id, int version)
{
    const auto& table = distroTable();
    const auto distro = table.find(id);
    if (distro == table.end()) {
        return "Linux";
    }
    const auto name = distro->second.by_version.find(version);
    return name == distro->second.by_version.end() ? distro->second.fallback : name->second;
}

std::string parseKernelVersion(const std::string& release)
{
    static const std::regex pattern(R"((\d+)\.(\d+))");
    std::smatch match;
    if (!std::regex_search(release, match, pattern)) {
        return "0.0";
    }
    return match.str(1) + "." + match.str(2);
}

MachineType mapMachineType(const std::string& machine)
{
    static const std::set<std::string> x86 = {"i386", "i486", "i586", "i686"};
    if (machine == "x86_64") {
        return {"x64", true};
    }
    if (x86.count(machine) != 0) {
        return {"x86", false};
    }
    if (machine == "aarch64" || machine == "arm64") {
        return {"arm64", true};
    }
    // Other machine names are 64-bit when they end in "64" or are one of the 64-bit-only families.
    const bool is_64_bit = machine == "s390x" || machine == "ppc64le" ||
                           (machine.size() >= 2 && machine.compare(machine.size() - 2, 2, "64") == 0);
    return {machine, is_64_bit};
}

int memorySizeMiB(uint64_t total_ram, uint32_t mem_unit)
{
    const uint64_t unit = mem_unit == 0 ? 1 : mem_unit;
    const uint64_t mib = total_ram > UINT64_MAX / unit ? UINT64_MAX >> 20 : (total_ram * unit) >> 20;
    return mib > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(mib);
}

} // namespace agentbackuputils::osfacts
