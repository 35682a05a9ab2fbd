// The POSIX cksum CRC: slicing-by-8 tables built at compile time, and on x86 processors with
// carry-less multiplication a folding loop over 64-byte blocks that the tables finish.
#include "yvncrypto/cksum.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define YVN_CRC_FOLDING 1
#endif

namespace {

constexpr uint32_t CRC_POLYNOMIAL = 0x04C11DB7;

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// tables[k][b]: the CRC register after byte b followed by k zero bytes, starting from 0.
constexpr CrcTables make_tables() {
  CrcTables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ CRC_POLYNOMIAL : r << 1;
    t[0][b] = r;
  }
  for (size_t k = 1; k < t.size(); ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
  }
  return t;
}

constexpr CrcTables crc_tables = make_tables();

inline uint32_t load_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint32_t crc_byte(uint32_t crc, unsigned char b) {
  return (crc << 8) ^ crc_tables[0][(crc >> 24) ^ b];
}

#ifdef YVN_CRC_FOLDING

// x^n modulo the generator: what a bit n places before the end of the data contributes.
constexpr uint32_t x_pow_mod(unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ CRC_POLYNOMIAL : r << 1;
  return r;
}

// A 128-bit register holds 16 data bytes as a polynomial, the first data bit as x^127. Moving it
// d bits further on multiplies its high half by x^(d+64) and its low half by x^d, both reduced.
constexpr uint32_t K_FOLD_512_HI = x_pow_mod(512 + 64);
constexpr uint32_t K_FOLD_512_LO = x_pow_mod(512);
constexpr uint32_t K_FOLD_128_HI = x_pow_mod(128 + 64);
constexpr uint32_t K_FOLD_128_LO = x_pow_mod(128);

#define YVN_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

YVN_CLMUL_TARGET inline __m128i load_reversed(const unsigned char* p) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

YVN_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// The CRC continued over `size` bytes, a multiple of 64 and at least 64: four registers fold
// 64 bytes at a time, are folded into one, and the 16 bytes it holds leave the same remainder as
// all the data, so the tables finish them from 0.
YVN_CLMUL_TARGET uint32_t crc_fold(uint32_t crc, const unsigned char* p, size_t size) {
  __m128i x0 = load_reversed(p);
  __m128i x1 = load_reversed(p + 16);
  __m128i x2 = load_reversed(p + 32);
  __m128i x3 = load_reversed(p + 48);
  // The register so far stands over the first 32 data bits.
  x0 = _mm_xor_si128(x0, _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  const __m128i k512 = _mm_set_epi64x(K_FOLD_512_HI, K_FOLD_512_LO);
  for (size_t done = 64; done < size; done += 64) {
    p += 64;
    x0 = _mm_xor_si128(fold(x0, k512), load_reversed(p));
    x1 = _mm_xor_si128(fold(x1, k512), load_reversed(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load_reversed(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load_reversed(p + 48));
  }
  const __m128i k128 = _mm_set_epi64x(K_FOLD_128_HI, K_FOLD_128_LO);
  x1 = _mm_xor_si128(fold(x0, k128), x1);
  x2 = _mm_xor_si128(fold(x1, k128), x2);
  x3 = _mm_xor_si128(fold(x2, k128), x3);

  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  unsigned char rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(x3, reverse));
  return crc32_msb_update_tables(0, rest, sizeof rest);
}

bool have_clmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return have;
}

// Below this the tables are as quick as setting up the registers.
constexpr size_t FOLD_MIN_SIZE = 256;

#endif

}  // namespace

uint32_t crc32_msb_update_tables(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  const auto& t = crc_tables;
  for (; size >= 8; size -= 8, p += 8) {
    uint32_t one = load_be32(p) ^ crc;
    uint32_t two = load_be32(p + 4);
    crc = t[7][one >> 24] ^ t[6][(one >> 16) & 0xff] ^ t[5][(one >> 8) & 0xff] ^ t[4][one & 0xff] ^
          t[3][two >> 24] ^ t[2][(two >> 16) & 0xff] ^ t[1][(two >> 8) & 0xff] ^ t[0][two & 0xff];
  }
  for (; size > 0; --size) crc = crc_byte(crc, *p++);
  return crc;
}

uint32_t crc32_msb_update(uint32_t crc, const void* data, size_t size) {
#ifdef YVN_CRC_FOLDING
  if (size >= FOLD_MIN_SIZE && have_clmul()) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t folded = size & ~static_cast<size_t>(63);
    crc = crc_fold(crc, p, folded);
    return crc32_msb_update_tables(crc, p + folded, size - folded);
  }
#endif
  return crc32_msb_update_tables(crc, data, size);
}

void cksum_append(CKSUM_STATE* state, const void* data, size_t size) {
  state->crc = crc32_msb_update(state->crc, data, size);
  state->length += size;
}

uint32_t cksum_finish(const CKSUM_STATE* state) {
  uint32_t crc = state->crc;
  for (uint64_t n = state->length; n != 0; n >>= 8) {
    crc = crc_byte(crc, static_cast<unsigned char>(n & 0xff));
  }
  return ~crc;
}
