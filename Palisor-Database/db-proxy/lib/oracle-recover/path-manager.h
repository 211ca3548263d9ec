#pragma once

#include <oracle.pb.h>

#include <kst-utils/utils.h>

#include <google/protobuf/map.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace oraclerecover {

// Path to path, where an ASM file also answers for the other files of its disk group.
class OracleMap {
public:
    using Paths = std::map<std::string, std::string>;

    explicit OracleMap(Paths map);

    // A copy of the answer, or an empty text; never inserts.
    std::string operator[](const std::string& key) const;

    Paths::iterator begin() { return _map.begin(); }
    Paths::iterator end() { return _map.end(); }
    Paths::const_iterator begin() const { return _map.begin(); }
    Paths::const_iterator end() const { return _map.end(); }

private:
    Paths _map;
};

// The recorded paths of a backed-up instance by file type, handed out as recorded, as their backup copies on this
// host or as the targets of the restore. Select a type by subscript, then query it in the same expression.
class OraclePathManager {
public:
    enum FileType : uint32_t {
        UNKNOWN = 0,
        DATA_FILE = 1,
        CONTROL_FILE = 2,
        TEMP_FILE = 3,
        REDO_LOG = 4,
        PWD_FILE = 5,
        DB_CREATE_DST = 6,
        DB_RECOVER_DST = 7,
    };
    enum OP : uint32_t {
        ORIGIN = 0,
        BACKUP = 1,
        RENAME = 2,
    };
    using ProtoMap = google::protobuf::Map<std::string, std::string>;
    using Paths = std::vector<std::string>;
    using PathPairs = std::vector<std::pair<std::string, std::string>>;

    // `path_map` is kept by reference: the request must outlive the manager.
    OraclePathManager(const oracle::Instance& instance, const ProtoMap& mount_map, const ProtoMap& path_map);

    OraclePathManager& Add(FileType type, const std::string& path);
    // The database creates its files as Oracle managed files.
    bool IsOmf() const;

    OraclePathManager& operator[](FileType type);
    Paths Vector(OP op);
    std::string String(OP op);
    PathPairs PairVec(OP first, OP second);
    OracleMap Map(OP keys, OP values);

private:
    Paths selected() const;
    void modify(OP op, Paths& paths) const;
    void backup(Paths& paths) const;
    void rename(Paths& paths) const;
    void clean();

    std::map<FileType, Paths> _oracle_path;
    KSTUtils::MountPathConverter _conv;
    const ProtoMap& _path_map;
    FileType _cur_type = UNKNOWN;
};

// Makes sure the directory that is to hold `file` exists; a disk group needs none.
void checkAndCreateDir(const std::string& file);

} // namespace oraclerecover
