// Oracle installation facts (inventory, oratab, file names, ASM paths) and path comparisons.
#pragma once

#include <oracle.pb.h>

#include <google/protobuf/map.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace KSTUtils {

// The NAME of the inventory's home equivalent to `home`, or "OracleDB".
std::string getOracleDBName(const std::string& inventory, const std::string& home);
// Whether the inventory marks the home equivalent to `home` with CRS="true".
bool isASMInstance(const std::string& inventory, const std::string& home);
// The oratab's "sid:home:Y|N" lines, in file order; empty when the file is missing.
std::vector<oracle::OraTab> getOracleEnvVariable(const std::string& oratab);

bool isOracleTimeFormat(const std::string& text);
// Oracle-managed file names: the stem has the form o1_mf_<word>_<word>_.
bool isOMFFormat(const std::filesystem::path& path);
// (first component begins with "+", first component).
std::tuple<bool, std::string> isASMPath(const std::filesystem::path& path);
bool isASMSid(const std::string& sid);
// ASM paths compare by text, host paths by identity on the host; never an ASM path with a host path.
bool oraclePathEquel(const std::filesystem::path& a, const std::filesystem::path& b);
// Every run of decimal digits, in order.
std::vector<int> parseOracleVersion(const std::string& text);

// The same existing file; throws the file-system error when neither exists.
bool PathEqual(const std::string& a, const std::string& b);
bool PathEqual(const std::filesystem::path& a, const std::filesystem::path& b);
bool isFileExist(const std::string& path);
std::string getActualPath(const std::string& path);
uint64_t getVolumeFreeSpace(const std::filesystem::path& path);

// Moves database file paths from one directory tree to another; the longest matching key wins.
class MountPathConverter {
public:
    explicit MountPathConverter(const google::protobuf::Map<std::string, std::string>& map);

    // (matching key, rest of the path without a leading separator), or two empty strings.
    std::tuple<std::string, std::string> getMountAndRelativePath(const std::string& path) const;
    // InvalidArgument "this path can not get backup path, [%s]" when no key matches or nothing follows it.
    std::string getBackupPath(const std::string& path) const;

private:
    struct LongestFirst {
        bool operator()(const std::string& a, const std::string& b) const
        {
            return a.size() != b.size() ? a.size() > b.size() : a < b;
        }
    };

    std::map<std::string, std::string, LongestFirst> m_map;
};

} // namespace KSTUtils
