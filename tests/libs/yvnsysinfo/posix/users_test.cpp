// system.users.num on Linux counts the login sessions of the user accounting database, quietly:
// there are no counters to look up.
#include <gtest/gtest.h>
#include <utmpx.h>

#include "../handler_call.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

TEST(UsersNum, CountsTheLoginSessions) {
  uint64_t sessions = 0;
  setutxent();
  while (const utmpx* entry = getutxent()) {
    if (entry->ut_type == USER_PROCESS) sessions++;
  }
  endutxent();

  testing::internal::CaptureStderr();
  Call users = call(metric_system_users_num, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(users.status, METRIC_OK);
  ASSERT_EQ(users.result.value_types, RESULT_UINT);
  EXPECT_EQ(users.result.uint_value, sessions);
}

}  // namespace
