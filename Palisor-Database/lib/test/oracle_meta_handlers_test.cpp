#include "oracle/oracle-meta-handlers.h"

#include <palisor/testing/environment.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(OracleMetaHandlers, ReasonsByStorageClusterAndStandby)
{
    const struct {
        const char* name;
        bool rac;
        bool asmStorage;
        bool dataGuard;
        std::optional<std::string> source;
        uint64_t reason;
    } cases[] = {
        {"RAC on ASM, source unset", true, true, false, std::nullopt, 3},
        {"RAC on ASM of a VM", true, true, false, "VM", 1},
        {"ASM of a physical host", false, true, false, "PS", 2},
        {"Data Guard standby on files", false, false, true, std::nullopt, 4},
        {"clustered and in Data Guard", true, false, true, "VM", 5},
        {"plain single instance", false, false, false, std::nullopt, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const palisor::testing::ScopedEnv source("KRN_SOURCE_TYPE", testCase.source);
        oracle::Instance instance;
        instance.set_sid("orcl1");
        instance.mutable_name()->set_banner("Oracle Database 19c");
        instance.set_is_rac(testCase.rac);
        instance.set_is_asm(testCase.asmStorage);
        instance.set_is_data_guard(testCase.dataGuard);
        db::InstanceMeta meta;
        oracle::applyMetaHandlers(instance, &meta);
        EXPECT_EQ(meta.unsupported_reason(), testCase.reason);
        EXPECT_EQ(meta.db_name(), "orcl1");
        EXPECT_EQ(meta.version(), "Oracle Database 19c");
        const std::string once = meta.SerializeAsString();
        oracle::applyMetaHandlers(instance, &meta);
        EXPECT_EQ(meta.SerializeAsString(), once) << "a second run changed the summary";
    }
}

} // namespace
