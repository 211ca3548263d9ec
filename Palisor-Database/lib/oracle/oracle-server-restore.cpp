// The restore side of the Oracle server client: a database restored from backed-up files, and restored ASM disks
// renamed, mounted and dismounted beside the running ASM instance.
#include "palisor-database/oracle-server.h"

#include <kst-utils/database-constants.h>
#include <kst-utils/device.h>
#include <kst-utils/json-utils.h>
#include <kst-utils/platform/linux/utils.h>
#include <kst-utils/random-generator.h>
#include <kst-utils/utils.h>

#include <agent-backup-utils/utils/log.h>

#include <map>

namespace ZELMKSTB {

namespace {

using KSTUtils::JsonUtils::jsonToProtobuf;
using KSTUtils::JsonUtils::protobufToJson;

constexpr size_t kNameSuffixLength = 5;

// /etc/oratab read outside any step: a failure to read it leaves the operation.
std::vector<oracle::OraTab> oratabEntries()
{
    return KSTUtils::getOracleEnvVariable(ORACLE_TABLE_PATH);
}

bool isAsmEntry(const oracle::OraTab& entry)
{
    return KSTUtils::isASMSid(entry.sid());
}

// Fresh names for the restored disks and groups: each name asked for consumes the next characters of one generator.
class NewNames {
public:
    NewNames() { _generator.setFlag(KSTUtils::RandomGenerator::DIGIT | KSTUtils::RandomGenerator::UPPERCASE); }
    std::string disk() const { return "KRNDISK" + _generator.gen(kNameSuffixLength); }
    std::string group() const { return "KRNDG" + _generator.gen(kNameSuffixLength); }

private:
    KSTUtils::RandomGenerator _generator;
};

// Renames every ASM disk among `volumes` and collects, per old group name, the rename of its group.
void renameDisks(const ipc::HandleASMVolume& volumes, ipc::MountASMRequest& mount,
                 std::map<std::string, ipc::renameDGRequest>& renames)
{
    const NewNames names;
    for (const std::string& volume : volumes.volumes()) {
        KSTUtils::ASMDevice device(volume);
        if (!device) {
            continue;
        }
        const std::string oldDisk = device.getASMDiskName();
        const std::string group = device.getASMDGName();
        const std::string newDisk = names.disk();
        auto& groups = *mount.mutable_dg_map();
        if (groups.find(group) == groups.end()) {
            groups[group] = names.group();
            renames[group].set_old_dg_name(group);
            renames[group].set_new_dg_name(groups[group]);
        }
        renames[group].add_asm_strings(KSTUtils::getASMString(volume));
        device.setASMDiskName(newDisk);
        AB_LOG_INFO("default_component", "asm disk [%s] renamed to [%s]", oldDisk.c_str(), newDisk.c_str());
    }
}

} // namespace

void OracleServer::forEachEntry(Json::Value& result, const char* context,
                                const std::function<bool(const oracle::OraTab&)>& selected,
                                const std::function<void(OraBridge&, const oracle::OraTab&)>& work)
{
    for (const oracle::OraTab& entry : oratabEntries()) {
        if (!selected(entry)) {
            continue;
        }
        const std::unique_ptr<OraBridge> bridge = openChannel(result, entry.home(), context, {entry.sid()});
        if (!bridge) {
            continue;
        }
        step(result, context, entry.sid(), [&] {
            bridge->init(entry);
            work(*bridge, entry);
        });
    }
}

Json::Value OracleServer::recoverDatabase(Json::Value& in)
{
    return run("recoverDatabase", [&] {
        Json::Value result(Json::objectValue);
        const auto request = jsonToProtobuf<ipc::OracleRecoverDatabaseRequest>(in);
        forEachEntry(
            result, "recover database failed",
            [&](const oracle::OraTab& entry) { return entry.sid() == request.instance().sid(); },
            [&](OraBridge& bridge, const oracle::OraTab&) {
                bridge.recoverPreCheck(request);
                bridge.recoverDB(request);
            });
        return result;
    });
}

Json::Value OracleServer::mountASM(Json::Value& in)
{
    return run("mountASM", [&] {
        Json::Value result(Json::objectValue);
        const auto volumes = jsonToProtobuf<ipc::HandleASMVolume>(in);
        ipc::MountASMRequest mount;
        std::map<std::string, ipc::renameDGRequest> renames;
        forEachEntry(result, "mount ASM failed", isAsmEntry, [&](OraBridge& bridge, const oracle::OraTab&) {
            renameDisks(volumes, mount, renames);
            KSTUtils::ASMScan();
            for (const auto& [group, rename] : renames) {
                bridge.renameDG(rename);
            }
            bridge.mountASM(mount);
        });
        result["data"] = protobufToJson(mount);
        return result;
    });
}

Json::Value OracleServer::umountASM(Json::Value& in)
{
    return run("umountASM", [&] {
        Json::Value result(Json::objectValue);
        const auto request = jsonToProtobuf<ipc::MountASMRequest>(in);
        forEachEntry(result, "umount ASM failed", isAsmEntry,
                     [&](OraBridge& bridge, const oracle::OraTab&) { bridge.umountASM(request); });
        return result;
    });
}

} // namespace ZELMKSTB
