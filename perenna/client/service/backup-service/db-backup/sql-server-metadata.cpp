#include "sql-server-metadata.h"

#include "helper/stream_log.h"

#include <agent-backup-utils/utils/protobuf-json.h>

#include <sqlsvr.pb.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

namespace DBBackup {

namespace {

namespace pt = boost::property_tree;

// The volume snapshot service's id of the SQL Server writer.
constexpr const char* kSqlServerWriterId = "a65faa63-5ea8-4ebc-9dbd-a0c4db26912a";
constexpr const char* kDefaultInstance = "MSSQLSERVER";

// The part of a component's logical path after its first "\"; the default instance when it names none.
std::string instanceOf(const std::string& logicalPath)
{
    const size_t separator = logicalPath.find('\\');
    return separator == std::string::npos ? kDefaultInstance : logicalPath.substr(separator + 1);
}

} // namespace

Json::Value handleExtractSqlServerBackupMetadata(const std::string& xml)
{
    Json::Value result(Json::objectValue);
    Json::Value& metadatas = result["backup_metadatas"] = Json::Value(Json::arrayValue);
    std::istringstream text(xml);
    pt::ptree document;
    pt::read_xml(text, document);
    const boost::optional<pt::ptree&> components = document.get_child_optional("BACKUP_COMPONENTS");
    if (!components) {
        STREAM_LOG_INFO("handleExtractSqlServerBackupMetadata: no BACKUP_COMPONENTS found");
        return result;
    }
    for (const auto& [tag, writer] : *components) {
        if (tag != "WRITER_COMPONENTS" || writer.get<std::string>("<xmlattr>.writerId") != kSqlServerWriterId) {
            continue;
        }
        for (const auto& [componentTag, component] : writer) {
            if (componentTag != "COMPONENT") {
                continue;
            }
            const std::string database = component.get<std::string>("<xmlattr>.componentName");
            const std::string instance = instanceOf(component.get<std::string>("<xmlattr>.logicalPath"));
            for (const auto& [metadataTag, metadata] : component) {
                if (metadataTag != "BACKUP_METADATA") {
                    continue;
                }
                sqlsvr::WriterMetaData entry;
                entry.set_db_name(database);
                entry.set_instance_name(instance);
                entry.set_metadata(metadata.get<std::string>("<xmlattr>.metadata"));
                metadatas.append(agentbackuputils::JsonUtils::protobufToJson(entry, false));
            }
        }
    }
    return result;
}

std::string removeTrailingSeparator(const std::string& path)
{
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) {
        return path.substr(0, path.size() - 1);
    }
    return path;
}

} // namespace DBBackup
