// Tests of the out-of-memory record and the fatal exhaustion of operator new.
#include "yvncommon/mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

#include "exit_status.h"

TEST(MemTest, OutOfMemoryRecord) {
  char buf[160];
  size_t n = format_out_of_memory(buf, sizeof(buf), "str.cpp", 42, UINT64_MAX);
  std::string expected =
      "[file:str.cpp,line:42] yvn_malloc: out of memory. Requested 18446744073709551615 bytes.";
  EXPECT_EQ(std::string(buf), expected);
  EXPECT_EQ(n, expected.size());

  char small[12];
  EXPECT_EQ(format_out_of_memory(small, sizeof(small), "str.cpp", 42, 1), 11u);
  EXPECT_EQ(std::string(small), "[file:str.c");
}

TEST(MemTest, ZeroSizedAllocationIsUsable) {
  void* p = ::operator new(0);
  ASSERT_NE(p, nullptr);
  ::operator delete(p);
}

TEST(MemTest, ExhaustionEndsTheProcessOnceInstalled) {
  if (!replaces_operator_new()) GTEST_SKIP() << "the sanitizer's allocator is in charge";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  volatile size_t huge = size_t{1} << 62;
  // Before installation the ordinary contract holds.
  EXPECT_THROW(::operator delete(::operator new(huge)), std::bad_alloc);
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EXIT(
      {
        install_out_of_memory_handler();
        // The nothrow form still answers nullptr; only the throwing form is fatal.
        if (::operator new(huge, std::nothrow) == nullptr) ::operator delete(::operator new(huge));
      },
      testing::ExitedWithCode(exit_status_minus_one()),
      "yvn_malloc: out of memory\\. Requested 4611686018427387904 bytes\\.");
}
