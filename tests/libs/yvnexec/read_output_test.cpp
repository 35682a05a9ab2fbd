// The output read loop over a scripted pipe, for what real pipes cannot be made to do on demand:
// a chunk boundary at a chosen place and a failing read.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "exec_test_util.h"
#include "yvncommon/common.h"
#include "yvnexec/execute_os.h"

namespace {

// Delivers the scripted chunks one read at a time, then reports the end of data.
class SCRIPTED_PIPE : public OUTPUT_PIPE {
 public:
  explicit SCRIPTED_PIPE(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}

  bool peek(size_t* pending) override {
    if (chunks_.empty()) return false;
    *pending = chunks_.front().size();
    return true;
  }
  long read(char* buffer, size_t size) override {
    if (fail_reads) return -1;
    std::string chunk = chunks_.front();
    chunks_.pop_front();
    EXPECT_LE(chunk.size(), size);
    std::memcpy(buffer, chunk.data(), chunk.size());
    return static_cast<long>(chunk.size());
  }
  void idle(int) override {}
  const char* last_error_text() override { return "[5] scripted failure"; }

  bool fail_reads = false;

 private:
  std::deque<std::string> chunks_;
};

using ReadCommandOutput = EXECUTE_TEST;

TEST_F(ReadCommandOutput, NulByteCutsOnlyItsOwnChunk) {
  SCRIPTED_PIPE pipe({std::string("ab\0cd", 5), "ef", std::string("\0gh", 3), "ij"});
  std::string output;
  EXPECT_EQ(read_command_output(pipe, output, 1000), SUCCEED);
  EXPECT_EQ(output, "abefij");
}

TEST_F(ReadCommandOutput, FailedReadIsLoggedAndFails) {
  SCRIPTED_PIPE pipe({"data"});
  pipe.fail_reads = true;
  std::string output;
  EXPECT_EQ(read_command_output(pipe, output, 1000), FAIL);
  EXPECT_NE(log_text().find("cannot read command output: [5] scripted failure"), std::string::npos);
}

}  // namespace
