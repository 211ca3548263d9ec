/*
 * Converts a volume group to and from JSON and gives callers a copyable list of groups that hides
 * its implementation. VolumeGroupList forwards its work to a VolumeGroupListImpl it owns through a
 * unique_ptr, and copying a list copies that object, so two lists never share groups. The key
 * names written by toJson are the ones fromJson reads, so both have to change together.
 */
#include <Volume-Info-Manager/platform/linux/volume-group.h>

#include "json-fields.h"
#include "platform/linux/volume-group-list-linux-impl.h"

namespace {

Json::Value arrayOf(const Json::Value& object, const char* key)
{
    // A missing or mistyped key becomes an empty array, so the loops in fromJson simply do nothing
    // for it.
    const Json::Value& value = vim_json::member(object, key);
    return value.isArray() ? value : Json::Value(Json::arrayValue);
}

} // namespace

Json::Value VolumeGroup::toJson() const
{
    Json::Value json(Json::objectValue);
    json["name"] = vg_name;
    json["uuid"] = vg_uuid;
    json["extent_size"] = extent_size;
    json["mda_size"] = mda_size;
    // The cast selects one JsonCpp constructor exactly, whichever integer type uint64_t is on the
    // platform.
    json["total_size"] = Json::UInt64(total_size);
    Json::Value pvs(Json::arrayValue);
    for (const PvInfo& pv : pv_list) {
        Json::Value item(Json::objectValue);
        item["name"] = pv.name;
        item["uuid"] = pv.uuid;
        item["size"] = Json::UInt64(pv.size);
        pvs.append(item);
    }
    json["physical_volumes"] = pvs;
    Json::Value lvs(Json::arrayValue);
    for (const LvInfo& lv : lv_list) {
        Json::Value item(Json::objectValue);
        item["name"] = lv.name;
        item["uuid"] = lv.uuid;
        item["file_system"] = lv.file_system;
        item["size"] = Json::UInt64(lv.size);
        lvs.append(item);
    }
    json["logical_volumes"] = lvs;
    json["metadata"] = metadata;
    return json;
}

void VolumeGroup::fromJson(const Json::Value& json)
{
    vg_name = vim_json::text(json, "name");
    vg_uuid = vim_json::text(json, "uuid");
    mda_size = static_cast<int32_t>(vim_json::integer(json, "mda_size"));
    extent_size = static_cast<int32_t>(vim_json::integer(json, "extent_size"));
    total_size = vim_json::unsignedInteger(json, "total_size");
    metadata = vim_json::text(json, "metadata");
    // Scalars above are overwritten, but volumes are appended to the existing lists. Callers
    // should therefore read into a fresh VolumeGroup, as VolumeGroupListImpl::fromJson does.
    for (const Json::Value& item : arrayOf(json, "physical_volumes")) {
        pv_list.push_back(
            {vim_json::text(item, "name"), vim_json::text(item, "uuid"), vim_json::unsignedInteger(item, "size")});
    }
    for (const Json::Value& item : arrayOf(json, "logical_volumes")) {
        lv_list.push_back({vim_json::text(item, "name"), vim_json::text(item, "uuid"),
                           vim_json::text(item, "file_system"), vim_json::unsignedInteger(item, "size")});
    }
}

VolumeGroupList::VolumeGroupList() : _impl(std::make_unique<VolumeGroupListImpl>()) {}

// Defined here because unique_ptr needs the complete VolumeGroupListImpl to destroy it.
VolumeGroupList::~VolumeGroupList() = default;

VolumeGroupList::VolumeGroupList(const VolumeGroupList& other)
    : _impl(std::make_unique<VolumeGroupListImpl>(*other._impl))
{}

// Assigns into the existing implementation object, so a reference obtained from getList still
// refers to this list's vector afterwards, though its elements have been replaced.
VolumeGroupList& VolumeGroupList::operator=(const VolumeGroupList& other)
{
    if (this != &other) {
        *_impl = *other._impl;
    }
    return *this;
}

void VolumeGroupList::initialize()
{
    _impl->initialize();
}

std::vector<VolumeGroup>& VolumeGroupList::getList()
{
    // Gives out the vector itself, not a copy; checkLogicalVolumes relies on this to write file
    // systems back into the groups.
    return _impl->volume_group_list;
}

const std::vector<VolumeGroup>& VolumeGroupList::getList() const
{
    return _impl->volume_group_list;
}

void VolumeGroupList::fromJson(const Json::Value& json)
{
    _impl->fromJson(json);
}

Json::Value VolumeGroupList::toJson() const
{
    return _impl->toJson();
}

void VolumeGroupList::clear()
{
    _impl->volume_group_list.clear();
}

void VolumeGroupList::dump() const
{
    _impl->dump();
}

// Compares whole names, so "/dev/sda" does not find a group on "/dev/sda1". The first match wins,
// and the result is empty when no group holds the physical volume.
std::string getVGNameByPV(const std::vector<VolumeGroup>& groups, const std::string& pv_name)
{
    for (const VolumeGroup& group : groups) {
        for (const PvInfo& pv : group.pv_list) {
            if (pv.name == pv_name) {
                return group.vg_name;
            }
        }
    }
    return {};
}
