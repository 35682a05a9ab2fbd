// On a system without event logs, every eventlog[] check is not supported, and the log says why.
#include "../../active/active_test_util.h"
#include "yelvan_agent/eventlog/eventlog_api.h"

namespace {

class EventlogSystemTest : public ACTIVE_TEST {};

TEST_F(EventlogSystemTest, NotSupportedOnThisBuild) {
  active_readers().open_eventlog_reader = open_system_eventlog_reader;
  start();
  add_check("eventlog[Application]", "e", 1, 0, 0);
  process_active_checks("127.0.0.1", 1);
  EXPECT_EQ(ACTIVE_STATUS_NOTSUPPORTED, active_check_list()[0].status);
  EXPECT_EQ(std::vector<std::string>{"e=YVN_NOTSUPPORTED"}, held_values());
  EXPECT_NE(std::string::npos,
            log_text().find("cannot open eventlog 'Application': event logs are not supported "
                            "on this build"));
}

}  // namespace
