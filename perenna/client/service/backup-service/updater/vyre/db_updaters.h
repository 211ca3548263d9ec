// The cloud line's chain: its system database from release 1 to 15, the log database kept at 1. Each step expects
// the version the previous one produces, so a chain holds them in number order.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

#include "updater/db_updater_base.h"

// Step `Expected` moves the system database from `Expected` to `Expected` + 1.
template <int Expected> class CloudDBUpdater : public DBUpdaterBase {
public:
    using DBUpdaterBase::DBUpdaterBase;
    int update(const std::string& schema) override;
    int expectedSystemVersion() const override { return Expected; }
    int expectedLogVersion() const override { return 1; }
    int targetSystemVersion() const override { return Expected + 1; }
    int targetLogVersion() const override { return 1; }

protected:
    // 0, or -1 after a logged failure.
    virtual int updateSystemSchema() = 0;
    // One `execute` of a schema script; "Failed to update system dbschema" on failure.
    int executeSchema(const char* script);
    // Runs `change` inside BEGIN IMMEDIATE … COMMIT, rolled back when it fails.
    int inImmediateTransaction(const std::function<int()>& change);
};

class DBUpdaterV1 : public CloudDBUpdater<1> {
public:
    using CloudDBUpdater::CloudDBUpdater;

protected:
    int updateSystemSchema() override;
};

class DBUpdaterV2 : public CloudDBUpdater<2> {
public:
    using CloudDBUpdater::CloudDBUpdater;

protected:
    int updateSystemSchema() override;

private:
    int readOldEvents(std::vector<Json::Value>& events);
};

class DBUpdaterV3 : public CloudDBUpdater<3> {
public:
    using CloudDBUpdater::CloudDBUpdater;

protected:
    int updateSystemSchema() override;

private:
    int addBackupRole();
    int moveDeviceId();
};

#define PALISOR_CLOUD_SCHEMA_STEP(number)                                                                              \
    class DBUpdaterV##number : public CloudDBUpdater<number> {                                                         \
    public:                                                                                                            \
        using CloudDBUpdater::CloudDBUpdater;                                                                          \
                                                                                                                       \
    protected:                                                                                                         \
        int updateSystemSchema() override;                                                                             \
    }

PALISOR_CLOUD_SCHEMA_STEP(4);
PALISOR_CLOUD_SCHEMA_STEP(5);
PALISOR_CLOUD_SCHEMA_STEP(6);
PALISOR_CLOUD_SCHEMA_STEP(7);
PALISOR_CLOUD_SCHEMA_STEP(8);
PALISOR_CLOUD_SCHEMA_STEP(9);
PALISOR_CLOUD_SCHEMA_STEP(10);
PALISOR_CLOUD_SCHEMA_STEP(11);
PALISOR_CLOUD_SCHEMA_STEP(12);
#undef PALISOR_CLOUD_SCHEMA_STEP

class DBUpdaterV13 : public CloudDBUpdater<13> {
public:
    using CloudDBUpdater::CloudDBUpdater;
    // 0 to 100: 90 % from the average volume progress, 10 % from the share of finished images.
    static double computeTotalProgress(const std::string& imageInfoMap);

protected:
    int updateSystemSchema() override;

private:
    // Every old row into the new table, its total progress computed; the query is finalised on return.
    int copyRowsWithProgress();
};

// Only the version moves.
class DBUpdaterV14 : public CloudDBUpdater<14> {
public:
    using CloudDBUpdater::CloudDBUpdater;
    int update(const std::string& schema) override;

protected:
    int updateSystemSchema() override { return 0; }
};
