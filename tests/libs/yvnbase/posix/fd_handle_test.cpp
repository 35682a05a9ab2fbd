// The descriptor owner closes what it holds once, and closing keeps errno for the caller's report.
#include "yvnbase/handles.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace {

std::filesystem::path scratch_file() {
  std::filesystem::path path = std::filesystem::temp_directory_path() / "yvnbase_handles_test";
  FILE_HANDLE file(std::fopen(path.string().c_str(), "wb"));
  EXPECT_TRUE(file != nullptr);
  return path;
}

TEST(FdHandle, ClosingKeepsErrnoAndFreesTheDescriptor) {
  std::filesystem::path path = scratch_file();
  int fd = -1;
  {
    FD_HANDLE file(open(path.string().c_str(), O_RDONLY));
    ASSERT_TRUE(file);
    fd = file.get();
    errno = ENOENT;
  }
  EXPECT_EQ(errno, ENOENT);
  // The lowest free descriptor is the one just closed.
  FD_HANDLE again(open(path.string().c_str(), O_RDONLY));
  EXPECT_EQ(again.get(), fd);
  again.reset();
  EXPECT_FALSE(again);
  std::filesystem::remove(path);
}

TEST(FdHandle, EmptyOwnerClosesNothing) {
  FD_HANDLE none;
  EXPECT_FALSE(none);
  errno = EINVAL;
  none.reset();
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
