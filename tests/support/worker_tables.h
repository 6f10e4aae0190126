#pragma once
// Loads, for tests of the alerting routines, every table the worker reads
// before it raises events. Header-only: the support library does not need
// the worker's routines.
#include <gtest/gtest.h>

#include "monitor/main_thread.h"
#include "monitor/worker_hooks.h"

namespace testsupport {

// Devices (which must load), then users, their groups, groups and companies.
inline void LoadAlertingTables(veltrane::TMainThread& w) {
  ASSERT_TRUE(veltrane::LoadDevices(w));
  veltrane::LoadUsers(w);
  veltrane::LoadUserGroups(w);
  veltrane::LoadGroups(w);
  veltrane::LoadCompanies(w);
}

}  // namespace testsupport
