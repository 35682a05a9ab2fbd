// Line ends, read_text_line on real files, and the buffered reader: it must return exactly the
// lines read_text_line returns, also across piece boundaries and when the file changes between
// calls. Also opening by UTF-8 path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "yvncommon/common.h"
#include "yvnencoding/encoding.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Lines are read from real files in two ways, by a stateless call on a descriptor and by a
// buffered TEXT_LINE_READER, and the two results are compared. The Files fixture gives each test a
// scratch folder and the helpers that write a file, open it and collect its lines. Its both() runs
// the two readers over the same file and returns the lines, so that fixed cases can check them
// further. The Changes fixture keeps one reader open while the file is altered between calls.
std::string utf8_path(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class Files : public testing::Test {
 protected:
  void SetUp() override { dir_ = make_scratch_dir("yvnencoding"); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path write(const fs::path& name, const std::string& bytes, bool append = false) {
    fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  int open(const fs::path& path) {
    return open_file_utf8(utf8_path(path).c_str(), OPEN_READ_BINARY);
  }

  // Every line read_text_line returns, as strings; "<error>" for -1.
  static std::vector<std::string> stateless_lines(int fd, size_t piece, const char* encoding) {
    std::vector<std::string> lines;
    std::vector<char> buffer(piece);
    for (;;) {
      int n = read_text_line(fd, buffer.data(), piece, encoding);
      if (n < 0) lines.push_back("<error>");
      if (n <= 0) return lines;
      lines.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
  }
  static std::vector<std::string> reader_lines(int fd, size_t piece, const char* encoding) {
    std::vector<std::string> lines;
    TEXT_LINE_READER reader;
    if (text_line_reader_init(&reader, fd, encoding, piece) != SUCCEED) return {"<init>"};
    for (;;) {
      std::string_view line;
      int n = read_text_line(&reader, &line);
      if (n < 0) lines.push_back("<error>");
      if (n <= 0) return lines;
      EXPECT_EQ(static_cast<size_t>(n), line.size());
      lines.emplace_back(line);
    }
  }
  std::vector<std::string> both(const fs::path& path, size_t piece, const char* encoding) {
    FD_HANDLE a(open(path)), b(open(path));
    EXPECT_GE(a.get(), 0);
    std::vector<std::string> stateless = stateless_lines(a.get(), piece, encoding);
    std::vector<std::string> buffered = reader_lines(b.get(), piece, encoding);
    EXPECT_EQ(stateless, buffered) << "piece " << piece << " encoding '" << encoding << "'";
    return stateless;
  }
  std::vector<std::string> both(const std::string& bytes, size_t piece, const char* encoding) {
    return both(write("both.txt", bytes), piece, encoding);
  }

  fs::path dir_;
};

struct LINES_CASE {
  std::string bytes;
  const char* encoding;
  size_t piece;
  std::vector<std::string> lines;
};

// The piece is the most bytes one call may return, and only whole characters count: with UTF-16
// and a piece of 3, each call gives 2 bytes. In the UTF-16BE row the units are 0061, 000A, 0A00
// and 6200, so only the second ends a line.
const LINES_CASE kLines[] = {
    {"ab\r\ncd", "", 65536, {"ab\r\n", "cd"}},
    {"a\r\nb\rc\n\n", "", 65536, {"a\r\n", "b\r", "c\n", "\n"}},
    {"", "", 65536, {}},
    {"a\0b\nc"s, "", 65536, {"a\0b\n"s, "c"}},
    {"a\0\n\0b"s, "UTF-16", 65536, {"a\0\n\0"s}},  // a lone trailing byte is no character
    {"a\0\r\0\n\0b\0\n\0"s, "utf-16le", 65536, {"a\0\r\0\n\0"s, "b\0\n\0"s}},
    {"\0a\0\n\n\0b\0"s, "UTF-16BE", 65536, {"\0a\0\n"s, "\n\0b\0"s}},  // 0A inside a character
    {"\0\0\0a\0\0\0\r\0\0\0\n"s, "UTF-32BE", 65536, {"\0\0\0a\0\0\0\r\0\0\0\n"s}},
    // A CR that ends a piece ends the line; its LF comes as a line of its own.
    {"1234567\r\nabc", "", 8, {"1234567\r", "\n", "abc"}},
    {"123456\r\nabc", "", 8, {"123456\r\n", "abc"}},
    {"abcdefghij\n", "", 4, {"abcd", "efgh", "ij\n"}},
    {"a\0b\0c\0\n\0"s, "UTF-16", 3, {"a\0"s, "b\0"s, "c\0"s, "\n\0"s}},
};

// Files already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Lines : public Files, public testing::WithParamInterface<LINES_CASE> {};

TEST_P(Lines, BothReadersGiveTheLines) {
  const LINES_CASE& c = GetParam();
  EXPECT_EQ(c.lines, both(c.bytes, c.piece, c.encoding));
}

INSTANTIATE_TEST_SUITE_P(Cases, Lines, testing::ValuesIn(kLines));

TEST_F(Files, StatelessLeavesThePositionAfterTheLine) {
  FD_HANDLE file(open(write("pos.txt", "one\ntwo\n")));
  char buffer[64];
  EXPECT_EQ(4, read_text_line(file.get(), buffer, sizeof(buffer), ""));
  EXPECT_EQ(4, read_text_line(file.get(), buffer, sizeof(buffer), ""));
  EXPECT_EQ("two\n", std::string(buffer, 4));
  EXPECT_EQ(0, read_text_line(file.get(), buffer, sizeof(buffer), ""));
}

TEST_F(Files, LinesAroundThePieceSize) {
  std::string bytes = std::string(65535, 'a') + "\n" + std::string(65536, 'b') + "\n" +
                      std::string(65537, 'c') + "\r\n";
  std::vector<std::string> lines = both(bytes, TEXT_LINE_PIECE, "");
  std::vector<size_t> sizes;
  for (const std::string& line : lines) sizes.push_back(line.size());
  // 65535 letters and their LF just fill a piece. 65536 letters fill one alone and leave the LF as
  // a line of 1 byte. 65537 letters leave one letter with CR LF, which is 3 bytes.
  EXPECT_EQ((std::vector<size_t>{65536, 65536, 1, 65536, 3}), sizes);
}

TEST_F(Files, RandomContentAgrees) {
  // The fixed seed gives the same files on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  const char alphabet[] = {'a', '\r', '\n', '\0', 'b', '\r', '\n'};
  const char* encodings[] = {"", "UTF-16", "UTF-16BE", "UTF-32", "UTF-32BE"};
  // Pieces of 1 to 3 bytes cannot hold a UTF-32 character. The test does not say what comes back
  // then, only that both readers agree on it.
  const size_t pieces[] = {1, 2, 3, 5, 8, 13, 64};
  for (int round = 0; round < 12; round++) {
    std::string bytes;
    for (int i = static_cast<int>(rng() % 300); i > 0; i--) bytes += alphabet[rng() % 7];
    fs::path path = write("random.txt", bytes);
    for (const char* encoding : encodings) {
      for (size_t piece : pieces) both(path, piece, encoding);
    }
  }
}

TEST_F(Files, ManyShortLines) {
  std::string bytes;
  for (int i = 0; i < 100000; i++) bytes += i % 3 == 0 ? "x\r\n" : "y\n";
  FD_HANDLE file(open(write("short.txt", bytes)));
  std::vector<std::string> lines = reader_lines(file.get(), TEXT_LINE_PIECE, "");
  ASSERT_EQ(100000u, lines.size());
  EXPECT_EQ("x\r\n", lines[0]);
  EXPECT_EQ("y\n", lines[99998]);
}

// The reader against the file as it is at each call.
class Changes : public Files {
 protected:
  void start(const std::string& bytes) {
    path_ = write("changing.txt", bytes);
    file_ = FD_HANDLE(open(path_));
    ASSERT_EQ(SUCCEED, text_line_reader_init(&reader_, file_.get(), ""));
  }
  std::string next() {
    std::string_view line;
    int n = read_text_line(&reader_, &line);
    return n < 0 ? "<error>" : std::string(line);
  }
  fs::path path_;
  FD_HANDLE file_;
  TEXT_LINE_READER reader_;
};

// The end of the file is not final: an unfinished "b" is returned as a line, and after the append
// reading goes on behind it, so the new LF comes alone.
TEST_F(Changes, Appended) {
  start("a\nb");
  EXPECT_EQ("a\n", next());
  EXPECT_EQ("b", next());
  EXPECT_EQ("", next());
  write("changing.txt", "\nc\n", true);
  EXPECT_EQ("\n", next());
  EXPECT_EQ("c\n", next());
  EXPECT_EQ("", next());
}

// After line1 the position is 6, so a cut to 8 bytes leaves "li". A cut to 3 puts the end before
// the position, which counts as end of file and not as an error.
TEST_F(Changes, Truncated) {
  start("line1\nline2\nline3\n");
  EXPECT_EQ("line1\n", next());
  fs::resize_file(path_, 8);
  EXPECT_EQ("li", next());
  EXPECT_EQ("", next());
  fs::resize_file(path_, 3);
  EXPECT_EQ("", next());
}

// The six X bytes cover what was already read, and the next call must give the new bytes from
// offset 6, not the old line2 that may be buffered. The position ends at 6 + 5 + 3 = 14.
TEST_F(Changes, RewrittenInPlace) {
  start("line1\nline2\nline3\n");
  EXPECT_EQ("line1\n", next());
  write("changing.txt", "XXXXXXYYYY\nZZ\n");
  EXPECT_EQ("YYYY\n", next());
  EXPECT_EQ("ZZ\n", next());
  EXPECT_EQ("", next());
  EXPECT_EQ(14u, reader_.position);
}

TEST_F(Files, OpenByUtf8Path) {
  fs::path path = write(u8"\u0444\u0430\u0439\u043b-\u00e9.txt", "data\n");
  FD_HANDLE file(open(path));
  ASSERT_GE(file.get(), 0);
  char buffer[16];
  EXPECT_EQ(5, read_text_line(file.get(), buffer, sizeof(buffer), ""));
  EXPECT_EQ(-1, open_file_utf8(utf8_path(dir_ / "missing.txt").c_str(), OPEN_READ_BINARY));
  EXPECT_EQ(-1, open_file_utf8(nullptr, OPEN_READ_BINARY));
  int fd = open(path);
  EXPECT_EQ(SUCCEED, close_file(fd));
}

// A bad descriptor gives -1 from both ways of reading, never 0, which would pass for an empty
// file. The reader may still be called after its init failed.
TEST(Reader, FailsOnABadDescriptor) {
  TEXT_LINE_READER reader;
  EXPECT_EQ(FAIL, text_line_reader_init(&reader, -1, ""));
  char buffer[8];
  EXPECT_EQ(-1, read_text_line(-1, buffer, sizeof(buffer), ""));
  std::string_view line;
  EXPECT_EQ(-1, read_text_line(&reader, &line));
}

}  // namespace
