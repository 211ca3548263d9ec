// The rules that decide whether an Oracle instance can be protected and what the summary shows for it.
#pragma once

#include <db.pb.h>
#include <oracle.pb.h>

namespace oracle {

// A rule; the rules register themselves while the program starts and live until it ends.
class OracleMetaInterface {
public:
    virtual void handle(const oracle::Instance& instance, db::InstanceMeta* meta) = 0;

protected:
    // Appends this rule to the process-wide list.
    OracleMetaInterface();
    ~OracleMetaInterface() = default;
};

// Every registered rule, in registration order. Rules only add reasons and set texts, so a second run changes
// nothing.
void applyMetaHandlers(const oracle::Instance& instance, db::InstanceMeta* meta);

} // namespace oracle
