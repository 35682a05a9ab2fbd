// vfs.file.contents on files that report a size of 0 but have contents (/proc), and on a file
// whose read fails.
#include <gtest/gtest.h>

#include <regex>

#include "../handler_call.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

TEST(FileContentsProc, ReadsToTheEndWhateverSizeIsReported) {
  Call loadavg = call(metric_vfs_file_contents, {"/proc/loadavg"});
  ASSERT_EQ(loadavg.status, METRIC_OK);
  EXPECT_TRUE(std::regex_match(loadavg.result.text_value,
                               std::regex(R"([\d.]+ [\d.]+ [\d.]+ \d+/\d+ \d+)")))
      << loadavg.result.text_value;
  // More than one line, and no trailing line end.
  Call status = call(metric_vfs_file_contents, {"/proc/self/status"});
  ASSERT_EQ(status.status, METRIC_OK);
  EXPECT_NE(status.result.text_value.find("\nPid:"), std::string::npos);
  EXPECT_NE(status.result.text_value.back(), '\n');
}

TEST(FileContentsProc, ReadErrorFails) {
  // Nothing is mapped at address 0: the first read fails.
  EXPECT_EQ(call(metric_vfs_file_contents, {"/proc/self/mem"}).status, METRIC_FAIL);
}

}  // namespace
