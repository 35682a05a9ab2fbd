// system.users.num on Windows answers as perf_counter does for the counter of logged-on users.
#include <gtest/gtest.h>

#include "../handler_call.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

TEST(UsersNum, AnswersAsPerfCounter) {
  Call counter = call(metric_perf_counter, {"\\2176\\2178"});
  Call users = call(metric_system_users_num, {});
  EXPECT_EQ(users.status, counter.status);
  EXPECT_EQ(users.result.value_types, counter.result.value_types);
}

}  // namespace
