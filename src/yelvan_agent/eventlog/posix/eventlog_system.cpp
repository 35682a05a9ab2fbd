// Event logs on a system without them: every eventlog[] check is not supported, and says why.
#include "yelvan_agent/eventlog/eventlog_api.h"
#include "yvncommon/common.h"
#include "yvnlog/log.h"

namespace {

class NO_EVENTLOG_READER : public EVENTLOG_READER {
 public:
  bool uses_levels() const override { return false; }
  int open(const char*, uint64_t*) override { return FAIL; }
  int read(const char* name, uint64_t*, unsigned char, EVENTLOG_RECORD* record) override {
    *record = EVENTLOG_RECORD{};
    yvn_log(LOG_LEVEL_WARNING,
            "cannot open eventlog '%s': event logs are not supported on this build",
            name ? name : "");
    return FAIL;
  }
  void close() override {}
};

}  // namespace

std::unique_ptr<EVENTLOG_READER> open_system_eventlog_reader() {
  return std::make_unique<NO_EVENTLOG_READER>();
}
