// The on-disk format of the disk value buffer: the file header and the records, the same bytes on
// every build. Pure functions over bytes, so the loader's decisions are tested without a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "yelvan_agent/active/buffered_value.h"

// Layout, every number little-endian:
//   header  (16 bytes): magic "YVNDBUF" 0x1A, u32 version (1), u32 checksum of the 12 bytes before
//   record: u32 size of the body, u32 checksum of the size field and the body, then the body:
//           u8 type, u64 sequence number, then by type:
//     value (1): u8 flags (1 persistent, 2 source present), u64 lastlogsize, i32 mtime,
//                i32 timestamp, i32 severity, u32 event id, i32 clock, i32 ns, then host, key,
//                value and (when flagged) source, each a u32 length and its bytes
//     acknowledgement (2): no more; every value whose sequence number is at most the record's
//                was delivered
// The checksum is CRC-32 with the generator 0x04C11DB7, most significant bit first, started from
// all ones and inverted at the end. Sequence numbers of values grow strictly through the file.

constexpr size_t DBUF_HEADER_SIZE = 16;
constexpr uint32_t DBUF_VERSION = 1;
constexpr size_t DBUF_FRAME_SIZE = 8;
// A body larger than this is damage: no value the agent takes comes near it.
constexpr uint32_t DBUF_MAX_BODY = 64u << 20;

constexpr uint8_t DBUF_RECORD_VALUE = 1;
constexpr uint8_t DBUF_RECORD_ACK = 2;

// The checksum of the format over `data`, continued from `crc` (start: DBUF_CRC_START); the
// final value is dbuf_crc_finish of the running one.
constexpr uint32_t DBUF_CRC_START = 0xFFFFFFFFu;
uint32_t dbuf_crc_update(uint32_t crc, std::span<const unsigned char> data);
inline uint32_t dbuf_crc_finish(uint32_t crc) { return ~crc; }

// The 16 header bytes of a new file.
std::string dbuf_header();

enum DBUF_HEADER_CHECK {
  DBUF_HEADER_OK,
  DBUF_HEADER_NOT_OURS,  // another kind of file: it is left alone
  DBUF_HEADER_VERSION,   // a version this build does not know: left alone
  DBUF_HEADER_DAMAGED,   // ours, but its checksum fails or it was never finished
};
// Judges the first bytes of a file (all of them when it is shorter than a header). *version is set
// when the magic matched.
DBUF_HEADER_CHECK dbuf_check_header(std::span<const unsigned char> data, uint32_t* version);

// A record as found in the bytes.
struct DBUF_RECORD_VIEW {
  uint8_t type = 0;
  uint64_t seq = 0;
  std::span<const unsigned char> body;   // after the type and the sequence number
  std::span<const unsigned char> bytes;  // the whole record, frame included
  size_t size = 0;                       // of `bytes`
};

enum DBUF_READ {
  DBUF_READ_OK,
  DBUF_READ_END,      // no byte left
  DBUF_READ_SHORT,    // the record goes on past the end: a write that did not finish
  DBUF_READ_DAMAGED,  // a size, checksum, type or field that no writer of this format gives
};
// Reads the record at the start of `data`. With DBUF_READ_SHORT or DBUF_READ_DAMAGED *reason
// says why (a fixed text). A value's fields are checked too, so an OK value decodes.
DBUF_READ dbuf_read_record(std::span<const unsigned char> data, DBUF_RECORD_VIEW* record,
                           const char** reason);
// The bytes a record needs from its start to be judged: DBUF_FRAME_SIZE, then the whole record
// once its size field is there (0 when that field says it is damaged).
size_t dbuf_record_needs(std::span<const unsigned char> data);

// Appends the record of a value, or of an acknowledgement up to `seq`, to *out.
void dbuf_append_value_record(uint64_t seq, const BUFFERED_VALUE& value, std::string* out);
void dbuf_append_ack_record(uint64_t seq, std::string* out);
// The size of the record dbuf_append_value_record writes for `value`.
size_t dbuf_value_record_size(const BUFFERED_VALUE& value);

// The fields of a value record's body (as dbuf_read_record gave it). FAIL when they do not fit
// the body exactly.
int dbuf_decode_value(std::span<const unsigned char> body, BUFFERED_VALUE* value);
// Only the flags and the key and progress fields, for the loader's count: FAIL as above.
int dbuf_peek_value(std::span<const unsigned char> body, unsigned char* persistent,
                    std::string_view* key, uint64_t* lastlogsize, int32_t* mtime);

// The file of one active server's buffer: the configured name, then "." and the server's host
// and "_" and its port, with every character that Windows refuses in a name (control characters,
// <>:"/\|?*) written as "_", so that both builds name the same file.
std::string disk_buffer_file_name(std::string_view base, std::string_view host,
                                  unsigned short port);
