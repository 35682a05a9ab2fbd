// Tests of yvn_stat on files that only POSIX systems have.
#include <sys/stat.h>

#include "../file_test.h"
#include "yvncommon/file.h"

// A FIFO reports size 0; opening it to ask again would wait for a writer.
TEST_F(FileTest, FifoIsNotOpened) {
  std::string fifo = path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  YVN_STAT st{};
  ASSERT_EQ(yvn_stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.mode));
}
