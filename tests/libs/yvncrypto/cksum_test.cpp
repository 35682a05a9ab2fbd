// Tests of the cksum checksum: values of the POSIX utility, and the folding path against the
// tables on every length and alignment around its block size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "yvncrypto/cksum.h"

namespace {

uint32_t cksum_of(const std::string& data, size_t piece) {
  CKSUM_STATE state;
  for (size_t at = 0; at < data.size(); at += piece) {
    cksum_append(&state, data.data() + at, std::min(piece, data.size() - at));
  }
  return cksum_finish(&state);
}

std::string byte_ramp(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

struct CksumCase {
  std::string data;
  uint32_t value;
};

TEST(CksumTest, ValuesOfTheUtility) {
  const CksumCase cases[] = {
      {"", 4294967295u},
      {"a", 1220704766u},
      {"123456789", 930766865u},
      {"The quick brown fox jumps over the lazy dog", 2074844392u},
      {std::string(256, '\0'), 4215202376u},  // the length takes two bytes
      {byte_ramp(768), 794916923u},
  };
  for (const CksumCase& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{300}, size_t{16384}}) {
      EXPECT_EQ(cksum_of(c.data, piece), c.value) << c.data.size() << " bytes in " << piece;
    }
  }
}

TEST(CksumTest, FinishLeavesTheStateAsItWas) {
  CKSUM_STATE state;
  cksum_append(&state, "1234", 4);
  EXPECT_EQ(cksum_finish(&state), cksum_finish(&state));
  cksum_append(&state, "56789", 5);
  EXPECT_EQ(cksum_finish(&state), 930766865u);
}

TEST(CksumTest, FoldingAgreesWithTheTables) {
  // Pseudo-random bytes; every length from 0 to 1100 at three alignments and from several
  // starting registers, so each register, the tail and the carried-in CRC are exercised.
  std::vector<unsigned char> data(1100 + 16);
  uint32_t seed = 12345;
  for (auto& b : data) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<unsigned char>(seed >> 24);
  }
  for (uint32_t start : {0u, 0xffffffffu, 0x04c11db7u}) {
    for (size_t offset : {0, 1, 13}) {
      for (size_t n = 0; n <= 1100; ++n) {
        ASSERT_EQ(crc32_msb_update(start, data.data() + offset, n),
                  crc32_msb_update_tables(start, data.data() + offset, n))
            << "start " << start << " offset " << offset << " length " << n;
      }
    }
  }
}

}  // namespace
