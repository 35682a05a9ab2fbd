// Tests of the disk buffer's file format: the bytes of a record (the same on every build), what
// the reader makes of every cut and every damaged byte, and the names of the files.
#include "yelvan_agent/diskbuf/disk_buffer_format.h"

#include <gtest/gtest.h>

#include <string>

#include "disk_buffer_test_util.h"

namespace {

std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

BUFFERED_VALUE event_value() {
  BUFFERED_VALUE v;
  v.host = "h";
  v.key = "k";
  v.value = "v";
  v.source = "s";
  v.lastlogsize = 0x0102030405060708u;
  v.mtime = -2;
  v.timestamp = 1700000000;
  v.severity = 4;
  v.logeventid = 0xFFFFFFFFu;
  v.clock = 1700000001;
  v.ns = 999999999;
  v.persistent = 1;
  return v;
}

// Both builds must write exactly these bytes, so a file moves between them and across versions.
// The checksums were worked out apart from this code (CRC-32/BZIP2, whose check value for
// "123456789" is fc891918).
TEST(DiskBufferFormat, HeaderAndRecordBytesAreFixed) {
  EXPECT_EQ(
      "59564e44425546"
      "1a"
      "01000000"
      "9c19127f",
      hex(dbuf_header()));
  std::string record;
  dbuf_append_value_record(7, event_value(), &record);
  EXPECT_EQ(
      "3e000000"
      "16dda5bd"
      "01"
      "0700000000000000"
      "03"
      "0807060504030201"
      "feffffff"
      "00f15365"
      "04000000"
      "ffffffff"
      "01f15365"
      "ffc99a3b"
      "0100000068"
      "010000006b"
      "0100000076"
      "0100000073",
      hex(record));
  std::string ack;
  dbuf_append_ack_record(7, &ack);
  EXPECT_EQ(
      "09000000"
      "62dac794"
      "02"
      "0700000000000000",
      hex(ack));
}

TEST(DiskBufferFormat, ValuesComeBackFieldByField) {
  const BUFFERED_VALUE cases[] = {event_value(), numbered_value(3), numbered_value(4, 1, 70000),
                                  BUFFERED_VALUE{}};
  for (const BUFFERED_VALUE& v : cases) {
    std::string record;
    dbuf_append_value_record(42, v, &record);
    EXPECT_EQ(dbuf_value_record_size(v), record.size());
    DBUF_RECORD_VIEW view;
    const char* reason = nullptr;
    ASSERT_EQ(DBUF_READ_OK, dbuf_read_record(bytes_of(record), &view, &reason));
    EXPECT_EQ(DBUF_RECORD_VALUE, view.type);
    EXPECT_EQ(42u, view.seq);
    EXPECT_EQ(record.size(), view.size);
    BUFFERED_VALUE back;
    ASSERT_EQ(SUCCEED, dbuf_decode_value(view.body, &back));
    EXPECT_EQ(v, back);
  }
}

// A write cut anywhere is incomplete, never a record; the same bytes whole are one.
TEST(DiskBufferFormat, EveryCutOfARecordIsShort) {
  std::string record;
  dbuf_append_value_record(1, event_value(), &record);
  for (size_t cut = 1; cut < record.size(); cut++) {
    DBUF_RECORD_VIEW view;
    const char* reason = nullptr;
    EXPECT_EQ(DBUF_READ_SHORT, dbuf_read_record(bytes_of(record.substr(0, cut)), &view, &reason))
        << "cut at " << cut;
  }
  DBUF_RECORD_VIEW view;
  const char* reason = nullptr;
  EXPECT_EQ(DBUF_READ_END, dbuf_read_record({}, &view, &reason));
}

// Any single damaged byte is found: by the checksum, or by a size that no longer fits.
TEST(DiskBufferFormat, EveryDamagedByteIsFound) {
  std::string record;
  dbuf_append_value_record(1, event_value(), &record);
  for (size_t at = 0; at < record.size(); at++) {
    for (const unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string damaged = record + record;  // a good record after it must not hide the damage
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      DBUF_RECORD_VIEW view;
      const char* reason = nullptr;
      const DBUF_READ rc = dbuf_read_record(bytes_of(damaged), &view, &reason);
      EXPECT_TRUE(DBUF_READ_DAMAGED == rc || DBUF_READ_SHORT == rc)
          << "byte " << at << " flipped by " << int{flip} << " read as " << rc;
    }
  }
}

// A checksum that matches does not make a record of fields that do not fit it.
TEST(DiskBufferFormat, RecordsOfBadShapeAreDamaged) {
  // Builds a record around a body of our choosing, with a good checksum.
  const auto framed = [](const std::string& body) {
    std::string size(4, '\0');
    for (int i = 0; i < 4; i++) size[i] = static_cast<char>(body.size() >> (8 * i));
    uint32_t crc = dbuf_crc_update(DBUF_CRC_START, bytes_of(size));
    crc = dbuf_crc_finish(dbuf_crc_update(crc, bytes_of(body)));
    std::string check(4, '\0');
    for (int i = 0; i < 4; i++) check[i] = static_cast<char>(crc >> (8 * i));
    return size + check + body;
  };
  std::string good;
  dbuf_append_value_record(5, numbered_value(5), &good);
  const std::string body = good.substr(DBUF_FRAME_SIZE);
  const std::string seq(8, '\1');
  const struct {
    const char* name;
    std::string record;
  } cases[] = {
      {"unknown type", framed(std::string("\3") + seq)},
      {"acknowledgement with more bytes", framed(std::string("\2") + seq + "x")},
      {"value with a byte more", framed(body + "x")},
      {"value with a byte less", framed(body.substr(0, body.size() - 1))},
      {"value with unknown flags", framed(body.substr(0, 9) + "\x04" + body.substr(10))},
      {"body shorter than type and number", framed("\1")},
  };
  for (const auto& c : cases) {
    DBUF_RECORD_VIEW view;
    const char* reason = nullptr;
    EXPECT_EQ(DBUF_READ_DAMAGED, dbuf_read_record(bytes_of(c.record), &view, &reason)) << c.name;
  }
  DBUF_RECORD_VIEW view;
  const char* reason = nullptr;
  EXPECT_EQ(DBUF_READ_OK, dbuf_read_record(bytes_of(framed(body)), &view, &reason));
}

TEST(DiskBufferFormat, HeadersAreJudged) {
  const std::string good = dbuf_header();
  std::string other_version = good;
  other_version[8] = 2;
  {
    // A newer version with its own good checksum is left alone, not taken for damage.
    const uint32_t crc =
        dbuf_crc_finish(dbuf_crc_update(DBUF_CRC_START, bytes_of(other_version.substr(0, 12))));
    for (int i = 0; i < 4; i++) other_version[12 + i] = static_cast<char>(crc >> (8 * i));
  }
  std::string bad_check = good;
  bad_check[15] = static_cast<char>(bad_check[15] ^ 1);
  const struct {
    const char* name;
    std::string bytes;
    DBUF_HEADER_CHECK expected;
  } cases[] = {
      {"ours", good, DBUF_HEADER_OK},
      {"ours with records after it", good + "anything", DBUF_HEADER_OK},
      {"a text file", "# my notes\nabc\n", DBUF_HEADER_NOT_OURS},
      {"one foreign byte", "Z", DBUF_HEADER_NOT_OURS},
      {"another version", other_version, DBUF_HEADER_VERSION},
      {"damaged checksum", bad_check, DBUF_HEADER_DAMAGED},
      {"cut inside the magic", good.substr(0, 5), DBUF_HEADER_DAMAGED},
      {"cut after the magic", good.substr(0, 12), DBUF_HEADER_DAMAGED},
  };
  for (const auto& c : cases) {
    uint32_t version = 0;
    EXPECT_EQ(c.expected, dbuf_check_header(bytes_of(c.bytes), &version)) << c.name;
  }
}

TEST(DiskBufferFormat, FileNamesHoldOnlyWhatWindowsAccepts) {
  const struct {
    const char* host;
    unsigned short port;
    const char* expected;
  } cases[] = {
      {"127.0.0.1", 10051, "C:\\buf\\values.127.0.0.1_10051"},
      {"::1", 10051, "C:\\buf\\values.__1_10051"},
      {"monitor.example.com", 20051, "C:\\buf\\values.monitor.example.com_20051"},
      {"a<b>c\"d/e\\f|g?h*i", 1, "C:\\buf\\values.a_b_c_d_e_f_g_h_i_1"},
      {"tab\there\x01", 0, "C:\\buf\\values.tab_here__0"},
      {"", 10051, "C:\\buf\\values._10051"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, disk_buffer_file_name("C:\\buf\\values", c.host, c.port)) << c.host;
  }
}

}  // namespace
