// The checksum of the POSIX cksum utility: CRC-32 with the generator 0x04C11DB7, most significant
// bit first from 0, over the data and then over its length, complemented at the end.
#pragma once

#include <cstddef>
#include <cstdint>

// Running state of one checksum; a value-initialised state ({}) is the start.
struct CKSUM_STATE {
  uint32_t crc = 0;
  uint64_t length = 0;  // bytes fed so far
};

// Adds `size` bytes; any split of the input into pieces gives the same checksum.
void cksum_append(CKSUM_STATE* state, const void* data, size_t size);
// The checksum of everything fed: the CRC continued over the length, least significant byte
// first and only as many bytes as it takes, then inverted. The state is left unchanged.
uint32_t cksum_finish(const CKSUM_STATE* state);

// The CRC alone (no length, no complement), continued from `crc` over `size` bytes. Uses
// carry-less multiplication where the processor has it.
uint32_t crc32_msb_update(uint32_t crc, const void* data, size_t size);
// The same by tables only, for comparison in tests.
uint32_t crc32_msb_update_tables(uint32_t crc, const void* data, size_t size);
