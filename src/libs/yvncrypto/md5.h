// The MD5 message digest of RFC 1321, fed in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t MD5_DIGEST_SIZE = 16;

// Running state of one digest; start it with md5_init.
struct MD5_STATE {
  uint32_t abcd[4];
  uint64_t length;  // bytes fed so far
  unsigned char block[64];
};

void md5_init(MD5_STATE* state);
// Adds `size` bytes; any split of the input into pieces gives the same digest.
void md5_append(MD5_STATE* state, const void* data, size_t size);
// Writes the 16-byte digest of everything fed. The state must be initialised again before reuse.
void md5_finish(MD5_STATE* state, unsigned char digest[MD5_DIGEST_SIZE]);

// The digest as 32 lowercase hexadecimal digits.
std::string md5_hex(const unsigned char digest[MD5_DIGEST_SIZE]);
