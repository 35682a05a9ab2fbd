// The system's reader under the system as it is: the version picks the interface, and a log the
// system cannot open (Wine only stubs the event log) makes the item not supported, nothing worse.
#include "../../active/active_test_util.h"
#include "yelvan_agent/eventlog/eventlog_api.h"

namespace {

class EventlogSystemTest : public ACTIVE_TEST {};

TEST_F(EventlogSystemTest, UnopenableLogIsNotSupported) {
  active_readers().open_eventlog_reader = open_system_eventlog_reader;
  start();
  add_check("eventlog[No Such Log Here]", "e", 1, 0, 0);
  process_active_checks("127.0.0.1", 1);
  EXPECT_EQ(ACTIVE_STATUS_NOTSUPPORTED, active_check_list()[0].status);
  EXPECT_EQ(std::vector<std::string>{"e=YVN_NOTSUPPORTED"}, held_values());
  EXPECT_NE(std::string::npos, log_text().find("cannot open eventlog 'No Such Log Here'"));
}

}  // namespace
