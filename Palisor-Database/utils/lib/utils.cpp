#include <kst-utils/utils.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <regex>

namespace KSTUtils {

namespace ex = agentbackuputils::exception;
namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

// The first HOME of the inventory whose LOC is the same directory as `home`.
std::optional<pt::ptree> findHome(const std::string& inventory, const std::string& home)
{
    pt::ptree tree;
    pt::read_xml(inventory, tree, 0);
    for (const auto& [tag, entry] : tree.get_child("INVENTORY.HOME_LIST")) {
        if (tag == "<xmlattr>") {
            continue;
        }
        if (PathEqual(home, entry.get<std::string>("<xmlattr>.LOC"))) {
            return entry;
        }
    }
    AB_LOG_ERR("default_component", "not found oracle instance name in inventory");
    return std::nullopt;
}

} // namespace

std::string getOracleDBName(const std::string& inventory, const std::string& home)
{
    const std::optional<pt::ptree> entry = findHome(inventory, home);
    return entry ? entry->get<std::string>("<xmlattr>.NAME") : "OracleDB";
}

bool isASMInstance(const std::string& inventory, const std::string& home)
{
    const std::optional<pt::ptree> entry = findHome(inventory, home);
    return entry && entry->get_optional<bool>("<xmlattr>.CRS").value_or(false);
}

std::vector<oracle::OraTab> getOracleEnvVariable(const std::string& oratab)
{
    std::vector<oracle::OraTab> entries;
    std::ifstream in(oratab);
    if (!in) {
        AB_LOG_WARNING("default_component", "Not found oratab");
        return entries;
    }
    try {
        const std::regex lineForm("([^:]+):([^:]+):([YN])(?:\\s*#(.*))?");
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            if (line.empty() || line[0] == '#' || !std::regex_match(line, match, lineForm)) {
                continue;
            }
            oracle::OraTab& entry = entries.emplace_back();
            entry.set_sid(match[1].str());
            entry.set_home(match[2].str());
            entry.set_auto_start(match[3].str() == "Y");
        }
    } catch (const std::regex_error& e) {
        throw ex::InternalError("Regex error: %s", e.what());
    }
    return entries;
}

bool isOracleTimeFormat(const std::string& text)
{
    static const std::regex timeForm("^\\d{4}-\\d{2}-\\d{2}:\\d{2}:\\d{2}:\\d{2}$");
    return std::regex_match(text, timeForm);
}

bool isOMFFormat(const fs::path& path)
{
    static const std::regex omfForm("o1_mf_\\w+_\\w+_");
    return std::regex_match(path.filename().stem().string(), omfForm);
}

std::tuple<bool, std::string> isASMPath(const fs::path& path)
{
    if (path.empty()) {
        return {false, ""};
    }
    const std::string first = path.begin()->string();
    return {!first.empty() && first[0] == '+', first};
}

bool isASMSid(const std::string& sid)
{
    return !sid.empty() && sid[0] == '+';
}

bool oraclePathEquel(const fs::path& a, const fs::path& b)
{
    const bool aIsASM = std::get<0>(isASMPath(a));
    const bool bIsASM = std::get<0>(isASMPath(b));
    if (aIsASM != bIsASM) {
        return false;
    }
    return aIsASM ? a == b : PathEqual(a, b);
}

std::vector<int> parseOracleVersion(const std::string& text)
{
    std::vector<int> numbers;
    static const std::regex digits("\\d+");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), digits); it != std::sregex_iterator(); ++it) {
        numbers.push_back(std::stoi(it->str()));
    }
    return numbers;
}

bool PathEqual(const std::string& a, const std::string& b)
{
    return PathEqual(fs::path(a), fs::path(b));
}

bool PathEqual(const fs::path& a, const fs::path& b)
{
    return fs::equivalent(a, b);
}

bool isFileExist(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string getActualPath(const std::string& path)
{
    return fs::weakly_canonical(path).string();
}

uint64_t getVolumeFreeSpace(const fs::path& path)
{
    return fs::space(path).available;
}

MountPathConverter::MountPathConverter(const google::protobuf::Map<std::string, std::string>& map)
{
    for (const auto& [key, value] : map) {
        m_map.emplace(key, value);
    }
}

std::tuple<std::string, std::string> MountPathConverter::getMountAndRelativePath(const std::string& path) const
{
    for (const auto& [key, value] : m_map) {
        if (key.size() > path.size() || !oraclePathEquel(path.substr(0, key.size()), key)) {
            continue;
        }
        std::string rest = path.substr(key.size());
        if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) {
            rest.erase(0, 1);
        }
        return {key, rest};
    }
    return {"", ""};
}

std::string MountPathConverter::getBackupPath(const std::string& path) const
{
    const auto [key, rest] = getMountAndRelativePath(path);
    if (key.empty() || rest.empty()) {
        throw ex::InvalidArgument("this path can not get backup path, [%s]", path.c_str());
    }
    const std::string& value = m_map.at(key);
    if (!value.empty() && value[0] == '+') {
        return value + "/" + rest;
    }
    return (fs::path(value) / rest).string();
}

} // namespace KSTUtils
