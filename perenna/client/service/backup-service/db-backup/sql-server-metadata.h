// SQL Server pieces of the database module that no step of a backup on this host calls: reading the backup-components
// document of the volume snapshot service, and path tidying for the writer's paths.
#pragma once

#include <json/value.h>

#include <string>

namespace DBBackup {

// {"backup_metadatas": [...]}: one sqlsvr.WriterMetaData per BACKUP_METADATA of the SQL Server writer's components.
// Throws the property tree's error for text that is no XML or an element that lacks an attribute.
Json::Value handleExtractSqlServerBackupMetadata(const std::string& xml);
// `path` without one trailing "/" or "\".
std::string removeTrailingSeparator(const std::string& path);

} // namespace DBBackup
