// Tests of the MD5 digest: the test suite of RFC 1321 and digests fed in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "yvncrypto/md5.h"

namespace {

std::string digest_of(std::string_view data, size_t piece) {
  MD5_STATE state;
  md5_init(&state);
  for (size_t at = 0; at < data.size(); at += piece) {
    md5_append(&state, data.data() + at, std::min(piece, data.size() - at));
  }
  unsigned char digest[MD5_DIGEST_SIZE];
  md5_finish(&state, digest);
  return md5_hex(digest);
}

struct Md5Case {
  std::string data;
  const char* hex;
};

TEST(Md5Test, KnownDigestsWhateverThePieces) {
  const Md5Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
      // Lengths around the padding: up to 55 bytes the bit count fits the last block.
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string(63, 'x'), "7dc2ca208106a2f703567bdff99d8981"},
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
      {std::string(65, 'x'), "1bc932052302d074bdec39795fe00cf6"},
      {std::string(119, 'x'), "ab347a5f68c8a443cfcddc633f12c24f"},
      {std::string(120, 'x'), "fb98667f98096de92620b64f46e1c5b5"},
  };
  // Pieces that end inside, at and across the 64-byte blocks and the 56-byte padding boundary.
  for (const Md5Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{55}, size_t{56}, size_t{63}, size_t{64},
                         size_t{65}, size_t{16384}}) {
      EXPECT_EQ(digest_of(c.data, piece), c.hex) << c.data.size() << " bytes in " << piece;
    }
  }
}

// An empty piece may come without data (an empty view has no pointer); it adds nothing.
TEST(Md5Test, EmptyPieceWithoutDataAddsNothing) {
  for (std::string_view before : {std::string_view(), std::string_view("a")}) {
    MD5_STATE state;
    md5_init(&state);
    md5_append(&state, before.data(), before.size());
    md5_append(&state, nullptr, 0);
    unsigned char digest[MD5_DIGEST_SIZE];
    md5_finish(&state, digest);
    EXPECT_EQ(md5_hex(digest), digest_of(before, 64)) << before;
  }
}

}  // namespace
