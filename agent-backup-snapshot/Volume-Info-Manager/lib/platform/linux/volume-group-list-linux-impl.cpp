/*
 * Collects the host's volume groups from three LVM reports and converts the list to and from JSON.
 * A scan reads the group, physical volume and logical volume reports one after the other under a
 * process-wide mutex, then joins them in memory by group name. Scanning appends to the list while
 * loading from JSON replaces it, so a repeated scan needs a cleared list to avoid duplicates.
 */
#include "platform/linux/volume-group-list-linux-impl.h"

#include <agent-backup-utils/crypto-util.h>
#include <agent-backup-utils/utils/log.h>

#include "json-fields.h"
#include "platform/linux/lvm-report.h"

#include <optional>

namespace {

constexpr const char* kComponent = "volume_group_debug";

// The low 32 bits of a size property, 0 when LVM gave none.
int32_t lowBits(const Json::Value& row, const char* property, const VolumeGroup& group)
{
    const std::optional<uint64_t> value = vim_json::decimal(row, property);
    if (!value) {
        AB_LOG_ERR(kComponent, "vg: %s %s not valid property", group.vg_uuid.c_str(), property);
        return 0;
    }
    // Keeps the value modulo 2^32: an extent size of 4194304 passes unchanged, while 4294967296
    // becomes 0.
    return static_cast<int32_t>(static_cast<uint32_t>(*value));
}

// The rows of `rows` that belong to the group, in report order.
std::vector<const Json::Value*> rowsOfGroup(const std::vector<Json::Value>& rows, const std::string& vg_name)
{
    // The pointers refer into rows, so that vector must stay alive and unchanged while the result
    // is used.
    std::vector<const Json::Value*> found;
    for (const Json::Value& row : rows) {
        if (vim_json::text(row, "vg_name") == vg_name) {
            found.push_back(&row);
        }
    }
    return found;
}

std::string base64(const std::string& text)
{
    return text.empty() ? std::string()
                        : agentbackuputils::Crypto::EncodeBase64(reinterpret_cast<const unsigned char*>(text.data()),
                                                                 static_cast<uint32_t>(text.size()));
}

} // namespace

std::mutex VolumeGroupListImpl::m_mutex;

void VolumeGroupListImpl::initialize()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto groups = lvm_report::rows("vgs", "vg", "vg_name,vg_uuid,vg_extent_size,vg_mda_size,vg_size");
    const auto pvs = lvm_report::rows("pvs", "pv", "pv_name,pv_uuid,pv_size,vg_name");
    const auto lvs = lvm_report::rows("lvs", "lv", "lv_name,lv_uuid,lv_size,vg_name");
    // The three reports are needed together; if one is missing the list stays as it was rather
    // than gaining groups with half their volumes.
    if (!groups || !pvs || !lvs) {
        AB_LOG_ERR(kComponent, "lvm_scan fail");
        return;
    }
    if (groups->empty()) {
        AB_LOG_INFO(kComponent, "no lvm volume group");
        return;
    }
    for (const Json::Value& row : *groups) {
        VolumeGroup group;
        group.vg_name = vim_json::text(row, "vg_name");
        group.vg_uuid = vim_json::text(row, "vg_uuid");
        // The name is the key for joining the other two reports. A row without name or uuid is
        // skipped and the remaining groups are still read.
        if (group.vg_name.empty() || group.vg_uuid.empty()) {
            AB_LOG_ERR(kComponent, "read vg fail, vg: %s", group.vg_name.c_str());
            continue;
        }
        // The uuid has to be set before this call, since lowBits names the group by it in its
        // error message.
        group.extent_size = lowBits(row, "vg_extent_size", group);
        group.mda_size = lowBits(row, "vg_mda_size", group);
        if (const std::optional<uint64_t> size = vim_json::decimal(row, "vg_size")) {
            group.total_size = *size;
        } else {
            AB_LOG_ERR(kComponent, "vg: %s vg_size not valid property", group.vg_uuid.c_str());
        }
        // A physical volume outside any group has an empty vg_name in the report and matches
        // nothing here, because empty group names were skipped above.
        for (const Json::Value* pv : rowsOfGroup(*pvs, group.vg_name)) {
            group.pv_list.push_back({vim_json::text(*pv, "pv_name"), vim_json::text(*pv, "pv_uuid"),
                                     vim_json::decimal(*pv, "pv_size").value_or(0)});
        }
        const std::vector<const Json::Value*> group_lvs = rowsOfGroup(*lvs, group.vg_name);
        for (const Json::Value* lv : group_lvs) {
            // The file system is unknown to LVM and starts empty;
            // VolumeInfoManagerImpl::checkLogicalVolumes fills it in after probing the device.
            group.lv_list.push_back({vim_json::text(*lv, "lv_name"), vim_json::text(*lv, "lv_uuid"), "",
                                     vim_json::decimal(*lv, "lv_size").value_or(0)});
        }
        // A group without logical volumes has nothing to restore from its metadata.
        if (!group_lvs.empty()) {
            group.metadata = base64(backupMetadataToContent(group.vg_name));
        }
        volume_group_list.push_back(std::move(group));
    }
}

void VolumeGroupListImpl::fromJson(const Json::Value& json)
{
    // Cleared before the type check, so input that is not an array leaves an empty list instead of
    // the old one.
    volume_group_list.clear();
    if (!json.isArray()) {
        return;
    }
    for (const Json::Value& item : json) {
        VolumeGroup group;
        group.fromJson(item);
        volume_group_list.push_back(std::move(group));
    }
}

Json::Value VolumeGroupListImpl::toJson() const
{
    Json::Value json(Json::arrayValue);
    for (const VolumeGroup& group : volume_group_list) {
        json.append(group.toJson());
    }
    return json;
}

void VolumeGroupListImpl::dump() const
{
    AB_LOG_INFO(kComponent, "%s", toJson().toStyledString().c_str());
}
