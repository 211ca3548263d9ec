#include "path-manager.h"

#include <kst-utils/platform/linux/utils.h>

#include <agent-backup-utils/utils/exception.h>

#include <filesystem>

namespace oraclerecover {
namespace {

namespace fs = std::filesystem;
using agentbackuputils::exception::InternalError;

bool isASM(const std::string& path)
{
    return std::get<0>(KSTUtils::isASMPath(path));
}

std::string diskGroup(const std::string& path)
{
    return std::get<1>(KSTUtils::isASMPath(path));
}

template <typename Files> OraclePathManager::Paths pathsOf(const Files& files)
{
    OraclePathManager::Paths paths;
    paths.reserve(files.size());
    for (const auto& file : files) {
        paths.push_back(file.path());
    }
    return paths;
}

} // namespace

OracleMap::OracleMap(Paths map) : _map(map)
{
    for (const auto& [key, value] : map) {
        if (isASM(key) && isASM(value)) {
            _map[diskGroup(key)] = diskGroup(value);
        }
    }
}

std::string OracleMap::operator[](const std::string& key) const
{
    if (isASM(key)) {
        if (const auto group = _map.find(diskGroup(key)); group != _map.end()) {
            return group->second;
        }
    }
    const auto found = _map.find(key);
    return found == _map.end() ? std::string() : found->second;
}

OraclePathManager::OraclePathManager(const oracle::Instance& instance, const ProtoMap& mount_map,
                                     const ProtoMap& path_map)
    : _conv(mount_map), _path_map(path_map)
{
    _oracle_path[DATA_FILE] = pathsOf(instance.data_file());
    _oracle_path[CONTROL_FILE] = pathsOf(instance.control_file());
    _oracle_path[TEMP_FILE] = pathsOf(instance.temp_file());
    _oracle_path[REDO_LOG] = pathsOf(instance.redo_log());
    _oracle_path[PWD_FILE] = {KSTUtils::getPWDFilePath()};
}

OraclePathManager& OraclePathManager::Add(FileType type, const std::string& path)
{
    _oracle_path[type].push_back(path);
    return *this;
}

bool OraclePathManager::IsOmf() const
{
    const auto found = _oracle_path.find(DB_CREATE_DST);
    return found != _oracle_path.end() && !found->second.empty() && !found->second.front().empty();
}

OraclePathManager& OraclePathManager::operator[](FileType type)
{
    _cur_type = type;
    return *this;
}

OraclePathManager::Paths OraclePathManager::Vector(OP op)
{
    Paths paths = selected();
    modify(op, paths);
    clean();
    return paths;
}

std::string OraclePathManager::String(OP op)
{
    Paths paths = selected();
    modify(op, paths);
    if (paths.empty()) {
        throw InternalError("_build_path size == 0");
    }
    clean();
    return paths.front();
}

OraclePathManager::PathPairs OraclePathManager::PairVec(OP first, OP second)
{
    Paths firsts = selected();
    Paths seconds = firsts;
    modify(first, firsts);
    modify(second, seconds);
    PathPairs pairs;
    pairs.reserve(firsts.size());
    for (size_t i = 0; i < firsts.size(); ++i) {
        pairs.emplace_back(firsts[i], seconds[i]);
    }
    clean();
    return pairs;
}

OracleMap OraclePathManager::Map(OP keys, OP values)
{
    Paths from = selected();
    Paths to = from;
    modify(keys, from);
    modify(values, to);
    OracleMap::Paths map;
    for (size_t i = 0; i < from.size(); ++i) {
        map[KSTUtils::getActualPath(from[i])] = to[i];
    }
    clean();
    return OracleMap(std::move(map));
}

OraclePathManager::Paths OraclePathManager::selected() const
{
    const auto found = _oracle_path.find(_cur_type);
    return found == _oracle_path.end() ? Paths() : found->second;
}

void OraclePathManager::modify(OP op, Paths& paths) const
{
    switch (op) {
    case ORIGIN:
        return;
    case BACKUP:
        backup(paths);
        return;
    case RENAME:
        rename(paths);
        return;
    }
    throw InternalError("Unknown Operation type");
}

void OraclePathManager::backup(Paths& paths) const
{
    for (auto& path : paths) {
        path = _conv.getBackupPath(path);
    }
}

void OraclePathManager::rename(Paths& paths) const
{
    for (auto& path : paths) {
        if (const auto target = _path_map.find(path); target != _path_map.end()) {
            path = target->second;
        }
        if (isASM(path)) {
            path = diskGroup(path);
        }
    }
}

void OraclePathManager::clean()
{
    _cur_type = UNKNOWN;
}

void checkAndCreateDir(const std::string& file)
{
    if (isASM(file)) {
        return;
    }
    const fs::path directory = fs::path(file).parent_path();
    if (!fs::exists(directory) && !fs::create_directories(directory)) {
        throw InternalError("create dir failed: %s", file.c_str());
    }
}

} // namespace oraclerecover
