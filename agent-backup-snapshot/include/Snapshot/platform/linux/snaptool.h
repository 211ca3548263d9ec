#pragma once

#include <functional>

namespace Snapshot {

// Fills the host information and loads the snapshot driver plug-in; 0, or -1 when the driver
// cannot be loaded. A caller that got 0 releases the driver before it returns.
int initSnapshotDriver();

// Runs `operation` with the driver loaded and releases the driver on every way out of it,
// exceptions included; -1 without running it when the driver cannot be loaded.
int withSnapshotDriver(const std::function<int()>& operation);

} // namespace Snapshot
