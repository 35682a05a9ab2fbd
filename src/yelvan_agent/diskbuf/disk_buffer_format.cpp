// Encoding and decoding of the disk buffer's header and records.
#include "yelvan_agent/diskbuf/disk_buffer_format.h"

#include <cstring>

#include "yvncommon/common.h"
#include "yvncrypto/cksum.h"

namespace {

// Turns buffered values and acknowledgements into checksummed little-endian records and back.
// Writing starts a record with an empty frame, appends the body and fills the frame in last,
// because the size and checksum are known only then. Reading goes the other way: size, checksum,
// type, then the value's fields, stopping at the first one that does not hold. The check, the full
// decode and the peek of a value share read_value_fields, so they accept the same bodies. No state
// is kept between calls.
constexpr unsigned char MAGIC[8] = {'Y', 'V', 'N', 'D', 'B', 'U', 'F', 0x1A};
// type, sequence number
constexpr size_t BODY_START = 1 + 8;
// flags, lastlogsize, six 32-bit fields, three string lengths
constexpr size_t VALUE_FIXED = 1 + 8 + 6 * 4 + 3 * 4;
constexpr unsigned char FLAG_PERSISTENT = 1;
constexpr unsigned char FLAG_SOURCE = 2;

// Shifting gives the same bytes whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01.
void put_u32(std::string* out, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out->append(b, 4);
}

void put_u64(std::string* out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v));
  put_u32(out, static_cast<uint32_t>(v >> 32));
}

void put_text(std::string* out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}

uint32_t get_u32(const unsigned char* p) {
  // Each byte is widened before its shift: a plain unsigned char would become a signed int, and a
  // top byte of 0x80 or more would reach the sign bit at << 24.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint64_t get_u64(const unsigned char* p) { return get_u32(p) | (uint64_t{get_u32(p + 4)} << 32); }

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Reads the fields of a value body in order; every read checks the room left.
class FIELD_READER {
 public:
  // Texts handed out by text() point into `body`, so its bytes must outlive them.
  explicit FIELD_READER(std::span<const unsigned char> body) : body_(body) {}
  bool u8(unsigned char* v) {
    if (left() < 1) return false;
    *v = body_[pos_++];
    return true;
  }
  bool u32(uint32_t* v) {
    if (left() < 4) return false;
    *v = get_u32(body_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool i32(int32_t* v) {
    uint32_t u;
    if (!u32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  bool u64(uint64_t* v) {
    if (left() < 8) return false;
    *v = get_u64(body_.data() + pos_);
    pos_ += 8;
    return true;
  }
  bool text(std::string_view* v) {
    uint32_t size;
    // Comparing with the room left, instead of adding size to pos_, keeps a huge length from
    // wrapping. The position may already be past the length when this fails, so a reader is not
    // used further after a false.
    if (!u32(&size) || left() < size) return false;
    *v = {reinterpret_cast<const char*>(body_.data() + pos_), size};
    pos_ += size;
    return true;
  }
  bool at_end() const { return pos_ == body_.size(); }

 private:
  size_t left() const { return body_.size() - pos_; }
  std::span<const unsigned char> body_;
  size_t pos_ = 0;
};

// The texts are views into the body that was read and last only as long as its bytes.
struct VALUE_FIELDS {
  unsigned char flags = 0;
  uint64_t lastlogsize = 0;
  int32_t mtime = 0, timestamp = 0, severity = 0, clock = 0, ns = 0;
  uint32_t logeventid = 0;
  std::string_view host, key, value, source;
};

bool read_value_fields(std::span<const unsigned char> body, VALUE_FIELDS* f) {
  FIELD_READER r(body);
  // A flag bit beyond the two known ones refuses the body: flags 3 passes, 4 does not.
  if (!r.u8(&f->flags) || 0 != (f->flags & ~(FLAG_PERSISTENT | FLAG_SOURCE))) return false;
  if (!r.u64(&f->lastlogsize) || !r.i32(&f->mtime) || !r.i32(&f->timestamp) ||
      !r.i32(&f->severity) || !r.u32(&f->logeventid) || !r.i32(&f->clock) || !r.i32(&f->ns) ||
      !r.text(&f->host) || !r.text(&f->key) || !r.text(&f->value)) {
    return false;
  }
  if (0 != (f->flags & FLAG_SOURCE) && !r.text(&f->source)) return false;
  // Left-over bytes refuse the body too: the fields must fill it exactly.
  return r.at_end();
}

// Writes the frame of a record whose body (from `body_start` in *out) is complete.
void finish_record(std::string* out, size_t record_start) {
  // For an acknowledgement 17 bytes were appended, 8 of frame and 9 of body, so the size field
  // gets 9.
  const size_t body_size = out->size() - record_start - DBUF_FRAME_SIZE;
  unsigned char size_field[4];
  for (int i = 0; i < 4; i++) size_field[i] = static_cast<unsigned char>(body_size >> (8 * i));
  memcpy(out->data() + record_start, size_field, 4);
  uint32_t crc = dbuf_crc_update(DBUF_CRC_START, size_field);
  // Starts after the whole frame: the size field is already in the running checksum, and the
  // checksum field cannot cover itself.
  crc = dbuf_crc_update(crc, bytes_of(std::string_view(*out).substr(record_start + 8)));
  const uint32_t check = dbuf_crc_finish(crc);
  for (int i = 0; i < 4; i++) (*out)[record_start + 4 + i] = static_cast<char>(check >> (8 * i));
}

void start_record(std::string* out, uint8_t type, uint64_t seq) {
  // Zero bytes hold the frame's place until finish_record overwrites them.
  out->append(DBUF_FRAME_SIZE, '\0');
  out->push_back(static_cast<char>(type));
  put_u64(out, seq);
}

}  // namespace

uint32_t dbuf_crc_update(uint32_t crc, std::span<const unsigned char> data) {
  return crc32_msb_update(crc, data.data(), data.size());
}

std::string dbuf_header() {
  std::string h(reinterpret_cast<const char*>(MAGIC), sizeof(MAGIC));
  put_u32(&h, DBUF_VERSION);
  // The checksum is computed as an argument, so it covers the 12 bytes present before put_u32
  // appends its own four.
  put_u32(&h, dbuf_crc_finish(dbuf_crc_update(DBUF_CRC_START, bytes_of(h))));
  return h;
}

DBUF_HEADER_CHECK dbuf_check_header(std::span<const unsigned char> data, uint32_t* version) {
  // A short file is compared only as far as it goes: the five bytes YVNDB count as ours but
  // damaged, other text as not ours.
  const size_t magic_bytes = std::min(data.size(), sizeof(MAGIC));
  if (0 != memcmp(data.data(), MAGIC, magic_bytes)) return DBUF_HEADER_NOT_OURS;
  // A file cut inside its header was being created when the writer stopped.
  if (data.size() < DBUF_HEADER_SIZE) return DBUF_HEADER_DAMAGED;
  const uint32_t check = get_u32(data.data() + 12);
  // Tested before the version is looked at, so a damaged version field is reported as damage and
  // not as an unknown version.
  if (check != dbuf_crc_finish(dbuf_crc_update(DBUF_CRC_START, data.first(12)))) {
    return DBUF_HEADER_DAMAGED;
  }
  *version = get_u32(data.data() + 8);
  return DBUF_VERSION == *version ? DBUF_HEADER_OK : DBUF_HEADER_VERSION;
}

size_t dbuf_record_needs(std::span<const unsigned char> data) {
  if (data.size() < DBUF_FRAME_SIZE) return DBUF_FRAME_SIZE;
  const uint32_t body = get_u32(data.data());
  // The smallest record needs 8 + 9 = 17 bytes, so 0 is free to mean an impossible size.
  if (body > DBUF_MAX_BODY || body < BODY_START) return 0;
  return DBUF_FRAME_SIZE + body;
}

DBUF_READ dbuf_read_record(std::span<const unsigned char> data, DBUF_RECORD_VIEW* record,
                           const char** reason) {
  if (data.empty()) return DBUF_READ_END;
  const size_t needs = dbuf_record_needs(data);
  if (0 == needs) {
    *reason = "record size out of range";
    return DBUF_READ_DAMAGED;
  }
  if (data.size() < needs) {
    *reason = "record ends past the end of the file";
    return DBUF_READ_SHORT;
  }
  const std::span<const unsigned char> body =
      data.subspan(DBUF_FRAME_SIZE, needs - DBUF_FRAME_SIZE);
  uint32_t crc = dbuf_crc_update(DBUF_CRC_START, data.first(4));
  crc = dbuf_crc_update(crc, body);
  if (dbuf_crc_finish(crc) != get_u32(data.data() + 4)) {
    *reason = "checksum mismatch";
    return DBUF_READ_DAMAGED;
  }
  // Filled in before the type is judged, so a record refused below still has its type, sequence
  // number and extent set.
  record->type = body[0];
  record->seq = get_u64(body.data() + 1);
  record->body = body.subspan(BODY_START);
  record->bytes = data.first(needs);
  record->size = needs;
  if (DBUF_RECORD_ACK == record->type) {
    if (!record->body.empty()) {
      *reason = "acknowledgement of unexpected size";
      return DBUF_READ_DAMAGED;
    }
    return DBUF_READ_OK;
  }
  if (DBUF_RECORD_VALUE != record->type) {
    *reason = "unknown record type";
    return DBUF_READ_DAMAGED;
  }
  // The fields are read only to check them and are then dropped; dbuf_decode_value reads them
  // again from record->body.
  VALUE_FIELDS fields;
  if (!read_value_fields(record->body, &fields)) {
    *reason = "value fields do not fit the record";
    return DBUF_READ_DAMAGED;
  }
  return DBUF_READ_OK;
}

size_t dbuf_value_record_size(const BUFFERED_VALUE& v) {
  // VALUE_FIXED counts three text lengths, so a source adds its own 4 bytes. Host "web", key "k1",
  // value "42" and no source give 8 + 9 + 45 + 7 = 69; a source "app" makes it 76.
  return DBUF_FRAME_SIZE + BODY_START + VALUE_FIXED + v.host.size() + v.key.size() +
         v.value.size() + (v.source ? 4 + v.source->size() : 0);
}

void dbuf_append_value_record(uint64_t seq, const BUFFERED_VALUE& v, std::string* out) {
  // *out may already hold earlier records, so the frame is found again by this offset.
  const size_t start = out->size();
  out->reserve(start + dbuf_value_record_size(v));
  start_record(out, DBUF_RECORD_VALUE, seq);
  unsigned char flags = 0 != v.persistent ? FLAG_PERSISTENT : 0;
  if (v.source) flags |= FLAG_SOURCE;
  out->push_back(static_cast<char>(flags));
  // The order from here on must match read_value_fields; a change to one needs the same change in
  // the other.
  put_u64(out, v.lastlogsize);
  put_u32(out, static_cast<uint32_t>(v.mtime));
  put_u32(out, static_cast<uint32_t>(v.timestamp));
  put_u32(out, static_cast<uint32_t>(v.severity));
  put_u32(out, v.logeventid);
  put_u32(out, static_cast<uint32_t>(v.clock));
  put_u32(out, static_cast<uint32_t>(v.ns));
  put_text(out, v.host);
  put_text(out, v.key);
  put_text(out, v.value);
  if (v.source) put_text(out, *v.source);
  finish_record(out, start);
}

void dbuf_append_ack_record(uint64_t seq, std::string* out) {
  const size_t start = out->size();
  start_record(out, DBUF_RECORD_ACK, seq);
  finish_record(out, start);
}

int dbuf_decode_value(std::span<const unsigned char> body, BUFFERED_VALUE* v) {
  VALUE_FIELDS f;
  // *v is written only after the whole body has been accepted, so a failure leaves it as it was.
  if (!read_value_fields(body, &f)) return FAIL;
  v->host.assign(f.host);
  v->key.assign(f.key);
  v->value.assign(f.value);
  if (0 != (f.flags & FLAG_SOURCE)) {
    v->source.emplace(f.source);
  } else {
    // Clears a source left from an earlier use of the same *v.
    v->source.reset();
  }
  v->lastlogsize = f.lastlogsize;
  v->mtime = f.mtime;
  v->timestamp = f.timestamp;
  v->severity = f.severity;
  v->logeventid = f.logeventid;
  v->clock = f.clock;
  v->ns = f.ns;
  v->persistent = 0 != (f.flags & FLAG_PERSISTENT) ? 1 : 0;
  return SUCCEED;
}

int dbuf_peek_value(std::span<const unsigned char> body, unsigned char* persistent,
                    std::string_view* key, uint64_t* lastlogsize, int32_t* mtime) {
  // The key handed back is a view into `body`, not a copy.
  VALUE_FIELDS f;
  if (!read_value_fields(body, &f)) return FAIL;
  *persistent = 0 != (f.flags & FLAG_PERSISTENT) ? 1 : 0;
  *key = f.key;
  *lastlogsize = f.lastlogsize;
  *mtime = f.mtime;
  return SUCCEED;
}

std::string disk_buffer_file_name(std::string_view base, std::string_view host,
                                  unsigned short port) {
  std::string name(base);
  name += '.';
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    // The unsigned comparison keeps UTF-8 bytes from 0x80 up out of the control range. Base "buf",
    // host "fe80::1" and port 10051 give "buf.fe80__1_10051".
    name += u < 0x20 || nullptr != strchr("<>:\"/\\|?*", c) ? '_' : c;
  }
  name += '_';
  name += std::to_string(port);
  return name;
}
