// The MD5 message digest of RFC 1321: whole 64-byte blocks are compressed straight from the
// caller's data, only a partial block is copied into the state.
#include "yvncrypto/md5.h"

#include <bit>
#include <cstring>

namespace {

// The copy through memcpy lets p have any alignment, which matters because compress reads words
// straight from the caller's buffer. Bytes 01 02 03 04 give 0x04030201 on every host.
inline uint32_t load_le32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store_le32(unsigned char* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

// s must stay between 1 and 31, since a shift by 32 is undefined; the steps below pass 4 to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The four round functions, each folded into one step; F and G in their cheaper equivalent forms.
inline void ff(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t) {
  // Where a bit of b is 1 the expression yields c's bit (d ^ c ^ d), where it is 0 d's bit.
  a = b + rotl(a + (d ^ (b & (c ^ d))) + x + t, s);
}
inline void gg(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t) {
  // The same selection with d as the selector: b's bit where d is 1, c's where it is 0.
  a = b + rotl(a + (c ^ (d & (b ^ c))) + x + t, s);
}
inline void hh(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t) {
  a = b + rotl(a + (b ^ c ^ d) + x + t, s);
}
inline void ii(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t) {
  a = b + rotl(a + (c ^ (b | ~d)) + x + t, s);
}

// Runs the 64 steps on each block in turn, carrying the chaining value in locals and writing it
// back once after the last block. The data needs no alignment, but must hold blocks * 64 bytes.
void compress(uint32_t abcd[4], const unsigned char* data, size_t blocks) {
  uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
    // Kept to be added back after the 64 steps; without that addition the steps could be undone
    // from the result.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // Each step changes only its first argument, so the names rotate instead of the values moving;
    // after four steps they are back in place. This round takes the words in order.
    ff(a, b, c, d, x[0], 7, 0xd76aa478);
    ff(d, a, b, c, x[1], 12, 0xe8c7b756);
    ff(c, d, a, b, x[2], 17, 0x242070db);
    ff(b, c, d, a, x[3], 22, 0xc1bdceee);
    ff(a, b, c, d, x[4], 7, 0xf57c0faf);
    ff(d, a, b, c, x[5], 12, 0x4787c62a);
    ff(c, d, a, b, x[6], 17, 0xa8304613);
    ff(b, c, d, a, x[7], 22, 0xfd469501);
    ff(a, b, c, d, x[8], 7, 0x698098d8);
    ff(d, a, b, c, x[9], 12, 0x8b44f7af);
    ff(c, d, a, b, x[10], 17, 0xffff5bb1);
    ff(b, c, d, a, x[11], 22, 0x895cd7be);
    ff(a, b, c, d, x[12], 7, 0x6b901122);
    ff(d, a, b, c, x[13], 12, 0xfd987193);
    ff(c, d, a, b, x[14], 17, 0xa679438e);
    ff(b, c, d, a, x[15], 22, 0x49b40821);

    // Step i of this round, from 0, takes word (5 * i + 1) % 16: 1, 6, 11, 0 and so on.
    gg(a, b, c, d, x[1], 5, 0xf61e2562);
    gg(d, a, b, c, x[6], 9, 0xc040b340);
    gg(c, d, a, b, x[11], 14, 0x265e5a51);
    gg(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    gg(a, b, c, d, x[5], 5, 0xd62f105d);
    gg(d, a, b, c, x[10], 9, 0x02441453);
    gg(c, d, a, b, x[15], 14, 0xd8a1e681);
    gg(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    gg(a, b, c, d, x[9], 5, 0x21e1cde6);
    gg(d, a, b, c, x[14], 9, 0xc33707d6);
    gg(c, d, a, b, x[3], 14, 0xf4d50d87);
    gg(b, c, d, a, x[8], 20, 0x455a14ed);
    gg(a, b, c, d, x[13], 5, 0xa9e3e905);
    gg(d, a, b, c, x[2], 9, 0xfcefa3f8);
    gg(c, d, a, b, x[7], 14, 0x676f02d9);
    gg(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // Here the word is (3 * i + 5) % 16: 5, 8, 11, 14, 1.
    hh(a, b, c, d, x[5], 4, 0xfffa3942);
    hh(d, a, b, c, x[8], 11, 0x8771f681);
    hh(c, d, a, b, x[11], 16, 0x6d9d6122);
    hh(b, c, d, a, x[14], 23, 0xfde5380c);
    hh(a, b, c, d, x[1], 4, 0xa4beea44);
    hh(d, a, b, c, x[4], 11, 0x4bdecfa9);
    hh(c, d, a, b, x[7], 16, 0xf6bb4b60);
    hh(b, c, d, a, x[10], 23, 0xbebfbc70);
    hh(a, b, c, d, x[13], 4, 0x289b7ec6);
    hh(d, a, b, c, x[0], 11, 0xeaa127fa);
    hh(c, d, a, b, x[3], 16, 0xd4ef3085);
    hh(b, c, d, a, x[6], 23, 0x04881d05);
    hh(a, b, c, d, x[9], 4, 0xd9d4d039);
    hh(d, a, b, c, x[12], 11, 0xe6db99e5);
    hh(c, d, a, b, x[15], 16, 0x1fa27cf8);
    hh(b, c, d, a, x[2], 23, 0xc4ac5665);

    // Here the word is 7 * i % 16: 0, 7, 14, 5, 12.
    ii(a, b, c, d, x[0], 6, 0xf4292244);
    ii(d, a, b, c, x[7], 10, 0x432aff97);
    ii(c, d, a, b, x[14], 15, 0xab9423a7);
    ii(b, c, d, a, x[5], 21, 0xfc93a039);
    ii(a, b, c, d, x[12], 6, 0x655b59c3);
    ii(d, a, b, c, x[3], 10, 0x8f0ccc92);
    ii(c, d, a, b, x[10], 15, 0xffeff47d);
    ii(b, c, d, a, x[1], 21, 0x85845dd1);
    ii(a, b, c, d, x[8], 6, 0x6fa87e4f);
    ii(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    ii(c, d, a, b, x[6], 15, 0xa3014314);
    ii(b, c, d, a, x[13], 21, 0x4e0811a1);
    ii(a, b, c, d, x[4], 6, 0xf7537e82);
    ii(d, a, b, c, x[11], 10, 0xbd3af235);
    ii(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    ii(b, c, d, a, x[9], 21, 0xeb86d391);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  abcd[0] = a;
  abcd[1] = b;
  abcd[2] = c;
  abcd[3] = d;
}

}  // namespace

// Must run before the first md5_append, and again before a finished state is reused. The block
// needs no clearing, because only its first length % 64 bytes count.
void md5_init(MD5_STATE* state) {
  state->abcd[0] = 0x67452301;
  state->abcd[1] = 0xefcdab89;
  state->abcd[2] = 0x98badcfe;
  state->abcd[3] = 0x10325476;
  state->length = 0;
}

// Between calls the block holds the last length % 64 bytes, not yet compressed. With 10 held and
// 70 added, 54 complete the block, which is compressed, and the other 16 are copied to its start.
void md5_append(MD5_STATE* state, const void* data, size_t size) {
  // An empty piece may come with no data at all, which memcpy must not be given.
  if (size == 0) return;
  const auto* p = static_cast<const unsigned char*>(data);
  // Must be read before length grows, or it would give the fill after this piece.
  size_t held = static_cast<size_t>(state->length % 64);
  state->length += size;
  if (held > 0) {
    size_t take = 64 - held < size ? 64 - held : size;
    std::memcpy(state->block + held, p, take);
    p += take;
    size -= take;
    // The piece ended inside the block, which must not be compressed until it is full.
    if (held + take < 64) return;
    compress(state->abcd, state->block, 1);
  }
  if (size >= 64) {
    compress(state->abcd, p, size / 64);
    // Skips the whole blocks just compressed: of 200 bytes, 192 are passed over and 8 remain.
    p += size & ~static_cast<size_t>(63);
    size %= 64;
  }
  if (size > 0) std::memcpy(state->block, p, size);
}

// Padding goes through md5_append, which changes length, so the bit count is taken first. The
// state is used up afterwards and cannot take more data.
void md5_finish(MD5_STATE* state, unsigned char digest[MD5_DIGEST_SIZE]) {
  // One 0x80 byte, zeros up to 56 bytes modulo 64, then the length in bits, little-endian.
  const uint64_t bits = state->length * 8;
  static const unsigned char padding[64] = {0x80};
  size_t held = static_cast<size_t>(state->length % 64);
  // With 3 bytes held this adds 53; with 60 held it adds 60, running into a further block because
  // the length no longer fits. The amount is 1 to 64, so the array always suffices.
  md5_append(state, padding, held < 56 ? 56 - held : 120 - held);
  unsigned char tail[8];
  store_le32(tail, static_cast<uint32_t>(bits));
  store_le32(tail + 4, static_cast<uint32_t>(bits >> 32));
  // These 8 bytes fill the block exactly, so this call compresses it and abcd is final.
  md5_append(state, tail, sizeof tail);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, state->abcd[i]);
}

// Two lowercase characters for each byte, high half first: 0x0a becomes "0a".
std::string md5_hex(const unsigned char digest[MD5_DIGEST_SIZE]) {
  static const char digits[] = "0123456789abcdef";
  std::string hex(2 * MD5_DIGEST_SIZE, '0');
  for (size_t i = 0; i < MD5_DIGEST_SIZE; ++i) {
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  return hex;
}
