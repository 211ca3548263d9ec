#include "oracle-meta-handlers.h"

#include <ipc.pb.h>

#include <kst-utils/database-constants.h>
#include <kst-utils/proto-utils.h>

#include <agent-backup-utils/utils/log.h>

#include <vector>

namespace oracle {

namespace {

std::vector<OracleMetaInterface*>& rules()
{
    static std::vector<OracleMetaInterface*> list;
    return list;
}

class OracleRACHandler : public OracleMetaInterface {
public:
    void handle(const oracle::Instance& instance, db::InstanceMeta* meta) override
    {
        if (instance.is_rac()) {
            meta->set_unsupported_reason(meta->unsupported_reason() | db::ExcludeReason::RAC);
        }
    }
};

// ASM storage can be protected only when the agent backs up the whole virtual machine.
class OracleASMHandler : public OracleMetaInterface {
public:
    void handle(const oracle::Instance& instance, db::InstanceMeta* meta) override
    {
        if (instance.is_asm() && agentbackuputils::process::getEnv(KRN_SOURCE_TYPE, "") !=
                                     KSTUtils::protoUtils::EnumToString<ipc::SourceType>(ipc::VM)) {
            meta->set_unsupported_reason(meta->unsupported_reason() | db::ExcludeReason::ASM);
        }
    }
};

class OracleDataGuardHandler : public OracleMetaInterface {
public:
    void handle(const oracle::Instance& instance, db::InstanceMeta* meta) override
    {
        if (instance.is_data_guard()) {
            meta->set_unsupported_reason(meta->unsupported_reason() | db::ExcludeReason::DATA_GUARD);
        }
    }
};

class OracleUIInfoHandler : public OracleMetaInterface {
public:
    void handle(const oracle::Instance& instance, db::InstanceMeta* meta) override
    {
        meta->set_db_name(instance.sid());
        meta->set_version(instance.name().banner());
    }
};

// Constructed in this order while the program starts.
OracleRACHandler racHandler;
OracleASMHandler asmHandler;
OracleDataGuardHandler dataGuardHandler;
OracleUIInfoHandler uiInfoHandler;

} // namespace

OracleMetaInterface::OracleMetaInterface()
{
    rules().push_back(this);
}

void applyMetaHandlers(const oracle::Instance& instance, db::InstanceMeta* meta)
{
    for (OracleMetaInterface* rule : rules()) {
        rule->handle(instance, meta);
    }
}

} // namespace oracle
