// The snapshot record that every backup keeps, stores in the system database and exchanges with the snapshot tool
// as the content document, and uploads as the device-specification object.
#pragma once

#include <google/protobuf/any.pb.h>
#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/device-spec.h"
#include "platform/linux/disk-image.h"
#include "records/backup_plan.h"

class SnapshotInfo {
public:
    SnapshotInfo();
    void clear();

    // The content document: compact, members sorted, one line feed at the end.
    std::string toJson() const;
    Json::Value toDeviceSpecJson() const;
    // Reads whatever part of the text parses; members without a key in the document keep their values.
    void fromJson(const std::string& content);

    // The snapshot tool's form: the members of the content document pass through its text, the stored-row members
    // and the database members (as compact JSON text) are copied directly. Neither throws.
    static google::protobuf::Any toAny(const SnapshotInfo& record);
    // A payload of another type gives a new record.
    static SnapshotInfo fromAny(const google::protobuf::Any& any);

    // The first interval of that volume name in image order, then interval order.
    bool getDiskIntervalByVolumeName(const std::string& volumeName, int& diskNumber, DiskInterval& interval) const;
    std::string getImageNameByVolumeName(const std::string& volumeName) const;

    uint64_t id;
    std::string version_uuid;
    std::string data_uuid;
    std::string main_account_id;
    std::string device_identifier;
    int32_t create_time;
    // A SnapshotError of the snapshot tool's messages.
    int32_t error;
    std::string status;
    bool enable_app_aware;
    std::string agent_version;
    std::vector<DiskImage> disk_images;
    std::map<std::string, BaseImageInfo> base_images;
    DeviceSpec device_spec;
    Json::Value mssql_info;
    Json::Value oracle_info;
    Json::Value mssql_meta;
    Json::Value oracle_meta;
};
