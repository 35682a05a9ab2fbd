// Tests of the configuration file reader: single lines, whole files with includes, the mandatory
// check and the entry points that end the process.
#include "yvnconf/cfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "yvncommon/common.h"
#include "yvnlog/log.h"

using testing::HasSubstr;

namespace {

// Destinations for a table that has every type, limits like the agent's, and two rows of one
// name.
struct SETTINGS {
  // The start values matter to untouched_with, which looks for text such as "Size=0" in the dump.
  // BufferSize starts at 100 and LogFileSize at 1, so both read "Size=1..." there, and the first
  // "Size=0" is the Size field itself.
  int timeout = 3;
  int buffer_size = 100;
  int log_file_size = 1;
  int big = 7;
  uint64_t size = 0;
  std::optional<std::string> hostname;
  std::optional<std::string> server;
  std::vector<std::string> user_parameters;
  std::vector<std::string> aliases;
  std::vector<std::string> aliases_copy;

  // The rows point at the members of this object, so a table must not outlive its SETTINGS.
  // Assigning a fresh SETTINGS to the same object keeps the addresses, and the rows stay valid.
  std::vector<CFG_PARAMETER> table() {
    return {
        {.name = "Timeout", .variable = &timeout, .type = CFG_TYPE_INT, .min = 1, .max = 30},
        {.name = "BufferSize",
         .variable = &buffer_size,
         .type = CFG_TYPE_INT,
         .min = 2,
         .max = 65535},
        {.name = "LogFileSize",
         .variable = &log_file_size,
         .type = CFG_TYPE_INT,
         .min = 0,
         .max = 1024},
        {.name = "Big", .variable = &big, .type = CFG_TYPE_INT, .min = 0, .max = 0},
        {.name = "Size", .variable = &size, .type = CFG_TYPE_UINT64, .min = 0, .max = 0},
        {.name = "Hostname", .variable = &hostname, .type = CFG_TYPE_STRING},
        {.name = "Server", .variable = &server, .type = CFG_TYPE_STRING_LIST},
        {.name = "UserParameter", .variable = &user_parameters, .type = CFG_TYPE_MULTISTRING},
        {.name = "Alias", .variable = &aliases, .type = CFG_TYPE_MULTISTRING},
        {.name = "Alias", .variable = &aliases_copy, .type = CFG_TYPE_MULTISTRING},
    };
  }

  // Everything stored, one "name=value" per destination, for comparing whole states.
  std::string dump() const {
    // The quotes tell a string that was set to nothing (Hostname='') from one that was never set
    // (Hostname=none).
    auto text = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "none"; };
    // Joins with "|" so that the order and number of the entries show: "a,1" and "b,2" give
    // "a,1|b,2".
    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (const std::string& s : v) out += (out.empty() ? "" : "|") + s;
      return out;
    };
    return "Timeout=" + std::to_string(timeout) + " BufferSize=" + std::to_string(buffer_size) +
           " LogFileSize=" + std::to_string(log_file_size) + " Big=" + std::to_string(big) +
           " Size=" + std::to_string(size) + " Hostname=" + text(hostname) +
           " Server=" + text(server) + " UserParameter=" + join(user_parameters) +
           " Alias=" + join(aliases) + " Alias2=" + join(aliases_copy);
  }
};

// The dump of an untouched SETTINGS with one part replaced.
std::string untouched_with(const std::string& from, const std::string& to) {
  // Replaces the first match. A `from` that is not in the dump makes find return npos, and replace
  // then throws std::out_of_range, so a mistyped case cannot pass unnoticed.
  std::string text = SETTINGS().dump();
  if (!from.empty()) text.replace(text.find(from), from.size(), to);
  return text;
}

// One line to parse and the single change it should make. The test compares the whole dump, so a
// case also proves that no other destination was touched.
struct GOOD_LINE {
  std::string line;
  std::string from;  // part of the untouched dump that changes ("" for none)
  std::string to;
};

TEST(ParseConfigLine, StoresWhatGoodLinesSay) {
  // The suffixes multiply by powers of 1024. 16777215T is (2^24 - 1) * 2^40 = 2^64 - 2^40 =
  // 18446742974197923840, the largest whole number of T that fits in 64 bits. Big and Size have
  // min and max both 0 and still take values up to the limit of their type. The one Alias line has
  // to reach both rows of that name.
  const std::vector<GOOD_LINE> cases = {
      {"Timeout=5", "Timeout=3", "Timeout=5"},
      {"Timeout = 5", "Timeout=3", "Timeout=5"},
      {" \t Timeout\t= \t30 \t\r\n", "Timeout=3", "Timeout=30"},
      {"Timeout=1", "Timeout=3", "Timeout=1"},
      {"Timeout=005", "Timeout=3", "Timeout=5"},
      {"BufferSize=1K", "BufferSize=100", "BufferSize=1024"},
      {"LogFileSize=0", "LogFileSize=1", "LogFileSize=0"},
      {"Big=2147483647", "Big=7", "Big=2147483647"},
      {"Big=1M", "Big=7", "Big=1048576"},
      {"Size=2G", "Size=0", "Size=2147483648"},
      {"Size=1T", "Size=0", "Size=1099511627776"},
      {"Size=16777215T", "Size=0", "Size=18446742974197923840"},
      {"Size=18446744073709551615", "Size=0", "Size=18446744073709551615"},
      {"Hostname=", "Hostname=none", "Hostname=''"},
      {"Hostname=   ", "Hostname=none", "Hostname=''"},
      {"Hostname=web server #1", "Hostname=none", "Hostname='web server #1'"},
      {"Hostname=a=b", "Hostname=none", "Hostname='a=b'"},
      {"Hostname=h\xC3\xB3st", "Hostname=none", "Hostname='h\xC3\xB3st'"},
      {"Server= 127.0.0.1 ,\t::1 , my host,x", "Server=none", "Server='127.0.0.1,::1,my host,x'"},
      {"UserParameter=key[*],echo $1", "UserParameter=", "UserParameter=key[*],echo $1"},
      {"Alias=a:b", "Alias= Alias2=", "Alias=a:b Alias2=a:b"},
      // Skipped lines.
      {"", "", ""},
      {" \t \r\n", "", ""},
      {"#Timeout=abc", "", ""},
      {"   # Timeout=abc", "", ""},
      {"# \xFF\xFE not UTF-8 in a comment", "", ""},
  };
  for (const GOOD_LINE& c : cases) {
    SETTINGS settings;
    std::vector<CFG_PARAMETER> table = settings.table();
    // Starts with leftover text, so the check for "" below proves that a line that is done clears
    // it.
    std::string text = "stale";
    EXPECT_EQ(CFG_LINE_DONE, parse_config_line(c.line, 1, "t.conf", table, 1, &text)) << c.line;
    EXPECT_EQ("", text) << c.line;
    EXPECT_EQ(untouched_with(c.from, c.to), settings.dump()) << c.line;
  }
}

// All six lines go into one SETTINGS: a second Hostname or Timeout takes the place of the first,
// while UserParameter collects its values in the order of the lines.
TEST(ParseConfigLine, LaterLinesReplaceStringsAndAppendToMultiStrings) {
  SETTINGS settings;
  std::vector<CFG_PARAMETER> table = settings.table();
  std::string text;
  for (const char* line : {"Hostname=first", "UserParameter=a,1", "Hostname=second",
                           "UserParameter=b,2", "Timeout=4", "Timeout=9"}) {
    // ASSERT rather than EXPECT: the checks after the loop mean nothing once a line has been
    // refused.
    ASSERT_EQ(CFG_LINE_DONE, parse_config_line(line, 1, "t.conf", table, 1, &text)) << line;
  }
  EXPECT_EQ("second", settings.hostname);
  EXPECT_EQ((std::vector<std::string>{"a,1", "b,2"}), settings.user_parameters);
  EXPECT_EQ(9, settings.timeout);
}

// A line to refuse and the complete message expected for it, compared as a whole and not as a
// substring.
struct BAD_LINE {
  std::string line;
  std::string message;
};

TEST(ParseConfigLine, RefusesBadLinesWithTheirMessage) {
  // The file name and line number are those passed to parse_config_line below. The test makes no
  // such file; they serve the message alone.
  const std::string wrong = " in config file [dir/t.conf], line 7";
  // The limits are tried one step outside: Timeout takes 1 to 30, so 0 and 31 fail; 64K is 65536,
  // one above the 65535 of BufferSize; 16777216T is exactly 2^64, one more than a uint64_t holds.
  // The case with a zero byte gives its length, 12, because a string built from the bare literal
  // would end at that byte; the message shows the line up to there.
  const std::vector<BAD_LINE> cases = {
      {"Timeout",
       "invalid entry [Timeout] (not following \"parameter=value\" notation) in config file "
       "[dir/t.conf], line 7"},
      {"  just words  \r\n",
       "invalid entry [just words] (not following \"parameter=value\" notation) in config file "
       "[dir/t.conf], line 7"},
      {"Timeout=0", "wrong value of [Timeout]" + wrong},
      {"Timeout=31", "wrong value of [Timeout]" + wrong},
      {"Timeout=+3", "wrong value of [Timeout]" + wrong},
      {"Timeout=3s", "wrong value of [Timeout]" + wrong},
      {"Timeout=-1", "wrong value of [Timeout]" + wrong},
      {"Timeout=", "wrong value of [Timeout]" + wrong},
      {"Timeout=3 4", "wrong value of [Timeout]" + wrong},
      {"Timeout=0x10", "wrong value of [Timeout]" + wrong},
      {"BufferSize=1k", "wrong value of [BufferSize]" + wrong},
      {"BufferSize=K", "wrong value of [BufferSize]" + wrong},
      {"BufferSize=64K", "wrong value of [BufferSize]" + wrong},
      {"Big=2147483648", "wrong value of [Big]" + wrong},
      {"Big=4G", "wrong value of [Big]" + wrong},
      {"Size=16777216T", "wrong value of [Size]" + wrong},
      {"Size=18446744073709551616", "wrong value of [Size]" + wrong},
      {"timeout=5", "unknown parameter [timeout]" + wrong},
      {"Time out=5", "unknown parameter [Time out]" + wrong},
      {"=5", "unknown parameter []" + wrong},
      {"include=x.conf", "unknown parameter [include]" + wrong},
      {"Hostname=h\xFFst",
       "non-UTF-8 character at line 7 (Hostname=h\xFFst) in config file [dir/t.conf]"},
      {"Hostname=\xC0\x80",
       "non-UTF-8 character at line 7 (Hostname=\xC0\x80) in config file [dir/t.conf]"},
      {std::string("Hostname=a\0b", 12),
       "non-UTF-8 character at line 7 (Hostname=a) in config file [dir/t.conf]"},
  };
  for (const BAD_LINE& c : cases) {
    SETTINGS settings;
    std::vector<CFG_PARAMETER> table = settings.table();
    std::string text;
    EXPECT_EQ(CFG_LINE_ERROR, parse_config_line(c.line, 7, "dir/t.conf", table, 1, &text))
        << c.line;
    EXPECT_EQ(c.message, text) << c.line;
    // A refused line must leave every destination as it was, with no half-stored value.
    EXPECT_EQ(SETTINGS().dump(), settings.dump()) << c.line;
  }
}

// With strict 0 an unknown name is passed over as done, but a known name with a bad value is still
// an error, so being lenient covers names and not values.
TEST(ParseConfigLine, IgnoresUnknownNamesWhenNotStrict) {
  SETTINGS settings;
  std::vector<CFG_PARAMETER> table = settings.table();
  std::string text;
  EXPECT_EQ(CFG_LINE_DONE, parse_config_line("timeout=5", 1, "t.conf", table, 0, &text));
  EXPECT_EQ(CFG_LINE_ERROR, parse_config_line("Timeout=x", 2, "t.conf", table, 0, &text));
  EXPECT_EQ("wrong value of [Timeout] in config file [t.conf], line 2", text);
  EXPECT_EQ(SETTINGS().dump(), settings.dump());
}

// The parser does not open the included file: it returns CFG_LINE_INCLUDE and puts the name in
// `text` for the caller. Blanks around the name go, the one inside "a b.conf" stays.
TEST(ParseConfigLine, HandsIncludesBackWithTheFileName) {
  SETTINGS settings;
  std::vector<CFG_PARAMETER> table = settings.table();
  std::string text;
  EXPECT_EQ(CFG_LINE_INCLUDE,
            parse_config_line("Include = \tconf.d/a b.conf \r\n", 1, "t.conf", table, 1, &text));
  EXPECT_EQ("conf.d/a b.conf", text);
  EXPECT_EQ(SETTINGS().dump(), settings.dump());
}

TEST(ParseConfigLine, RefusesARowWhoseDestinationDoesNotFitItsType) {
  int number = 0;
  std::optional<std::string> text_value;
  // Three ways for a row to be unusable: a pointer to another type than CFG_TYPE_INT needs, a null
  // pointer of the right type, and a type number, 99, that the parser has to refuse.
  const CFG_PARAMETER table[] = {
      {.name = "Number", .variable = &text_value, .type = CFG_TYPE_INT, .min = 0, .max = 0},
      {.name = "Text",
       .variable = static_cast<std::optional<std::string>*>(nullptr),
       .type = CFG_TYPE_STRING},
      {"Odd", &number, 99, 0, 0, 0},
  };
  for (const char* line : {"Number=1", "Text=a", "Odd=1"}) {
    std::string text;
    EXPECT_EQ(CFG_LINE_ERROR, parse_config_line(line, 3, "t.conf", table, 1, &text)) << line;
    EXPECT_THAT(text, HasSubstr("its table row has no destination of type")) << line;
  }
  // The refusal has to come before the write, or the value would land in a variable of the wrong
  // type.
  EXPECT_FALSE(text_value.has_value());
  EXPECT_EQ(0, number);
}

// A death test's child process runs SetUp again; it takes its parent's folder from this variable
// so that it finds the same files and leaves nothing behind.
constexpr const char* DIR_VARIABLE = "YVNCONF_TEST_DIR";

// A fresh folder for the files of one test, removed afterwards.
class ConfigFiles : public testing::Test {
 protected:
  void SetUp() override {
    const char* inherited = getenv(DIR_VARIABLE);
    // An empty value counts as not set, because the death test ends by setting the variable to
    // nothing instead of removing it.
    if (inherited != nullptr && *inherited != '\0') {
      dir_ = std::filesystem::path(inherited);
    } else {
      std::random_device random;
      // Two random numbers in the name keep test processes that run at the same time out of each
      // other's folder.
      dir_ = std::filesystem::temp_directory_path() /
             ("yvnconf_test_" + std::to_string(random()) + std::to_string(random()));
    }
    // No error if the folder is already there, which is the normal case in a death test's child.
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // fail the test.
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes the file (bytes as given) and returns its UTF-8 path.
  std::string write(const std::u8string& name, const std::string& content) {
    // Built from a u8string, the path is read as UTF-8 on every platform instead of in the local
    // code page.
    std::filesystem::path path = dir_ / name;
    // Binary mode keeps "\n" and "\r\n" as given on Windows too. The stream is a temporary, so the
    // file is closed and complete before the caller loads it.
    std::ofstream(path, std::ios::binary) << content;
    return utf8(path);
  }
  std::string path_of(const std::u8string& name) const { return utf8(dir_ / name); }

  static std::string utf8(const std::filesystem::path& path) {
    // u8string() gives char8_t text; the copy puts the same bytes in a plain string, which the
    // loader and the expected messages use.
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }

  // Returns "ok" or the error message, so a test can compare either with one line. Values go to
  // the shared settings_ and stay there between calls: a test that loads twice resets settings_
  // first if the earlier values would disturb it.
  std::string load(const std::string& path, int optional = 0, int strict = 1) {
    std::vector<CFG_PARAMETER> table = settings_.table();
    std::string error;
    int rc = load_config_file(path.c_str(), table, optional, strict, &error);
    // The two must agree: a success leaves no message, and a failure has to give one.
    EXPECT_EQ(rc == SUCCEED, error.empty()) << error;
    return rc == SUCCEED ? "ok" : error;
  }

  std::filesystem::path dir_;
  SETTINGS settings_;
};

TEST_F(ConfigFiles, ReadsNestedIncludesInPlace) {
  // Written from the inside out, since each file needs the full path of the one it includes.
  std::string inner = write(u8"inner.conf", "UserParameter=inner\nTimeout=7\n");
  std::string middle =
      write(u8"middle.conf", "UserParameter=middle\r\nInclude=" + inner + "\r\nHostname=mid\r\n");
  std::string main = write(u8"main.conf",
                           "# agent settings\n\nUserParameter=first\nInclude = " + middle +
                               "\nUserParameter=last\nTimeout=9");  // no line end at the end
  EXPECT_EQ("ok", load(main));
  // The order proves that an include is read at its own line: "middle" and "inner" come between
  // the main file's first and last entries.
  EXPECT_EQ((std::vector<std::string>{"first", "middle", "inner", "last"}),
            settings_.user_parameters);
  EXPECT_EQ("mid", settings_.hostname);
  // The inner file sets 7, and the main file's later line replaces it with 9.
  EXPECT_EQ(9, settings_.timeout);
}

TEST_F(ConfigFiles, IncludesNestNineLevelsBelowTheMainFile) {
  // level_0.conf includes level_1.conf ... up to level_<depth>.conf.
  auto chain = [this](int depth) {
    // Each file stores its own level number, so the count of UserParameter entries tells how many
    // files were read.
    for (int level = 0; level <= depth; level++) {
      std::string name = "level_" + std::to_string(level) + ".conf";
      std::string next = path_of(std::u8string(name.begin(), name.end()));
      std::string content = "UserParameter=" + std::to_string(level) + "\n";
      // The last file of the chain has no Include, so chain(9) ends by itself at level_9.conf.
      if (level < depth) {
        std::string child = "level_" + std::to_string(level + 1) + ".conf";
        content += "Include=" + path_of(std::u8string(child.begin(), child.end())) + "\n";
      }
      write(std::u8string(name.begin(), name.end()), content);
    }
    return path_of(u8"level_0.conf");
  };
  EXPECT_EQ("ok", load(chain(9)));
  // Levels 0 to 9 make ten files, one entry each. With chain(10) the eleventh file, level_10.conf,
  // is the one refused.
  EXPECT_EQ(10u, settings_.user_parameters.size());

  settings_ = SETTINGS();
  EXPECT_EQ("Recursion detected! Skipped processing of '" + path_of(u8"level_10.conf") + "'.",
            load(chain(10)));
}

TEST_F(ConfigFiles, SelfIncludeStopsAtTheLevelLimit) {
  std::string path = path_of(u8"self.conf");
  write(u8"self.conf", "UserParameter=x\nInclude=" + path + "\n");
  EXPECT_EQ("Recursion detected! Skipped processing of '" + path + "'.", load(path));
  // The file stores "x" before it includes itself, so it is read ten times, at levels 0 to 9, and
  // the eleventh attempt is refused.
  EXPECT_EQ(10u, settings_.user_parameters.size());
}

TEST_F(ConfigFiles, OnlyTheMainFileMayBeMissing) {
  std::string missing = path_of(u8"missing.conf");
  // The system's own wording for the error is looked up, since it differs between platforms.
  std::string reason = errno_text(ENOENT);
  EXPECT_EQ("ok", load(missing, 1));
  EXPECT_EQ("cannot open config file [" + missing + "]: " + reason, load(missing, 0));

  std::string main = write(u8"main.conf", "Timeout=5\nInclude=" + missing + "\n");
  // The main file is loaded as optional here, yet the missing include still fails: the flag does
  // not pass down to included files.
  EXPECT_EQ("cannot open config file [" + missing + "]: " + reason, load(main, 1));
}

TEST_F(ConfigFiles, ErrorsNameTheFileAndLineWhereTheyAre) {
  std::string inner = write(u8"inner.conf", "Timeout=5\n\n# c\nServer=x\nTimeout=99\n");
  std::string main = write(u8"main.conf", "Hostname=h\nInclude=" + inner + "\nTimeout=4\n");
  // Lines are counted per file, with empty lines and comments included: the bad Timeout is the
  // fifth line of inner.conf, whatever the position of the Include in main.conf.
  EXPECT_EQ("wrong value of [Timeout] in config file [" + inner + "], line 5", load(main));
}

TEST_F(ConfigFiles, OpensNamesWithNonAsciiCharacters) {
  std::string path = write(u8"konfigur\u00e1cia \u65e5\u672c.conf", "Hostname=\u00fa\n");
  EXPECT_EQ("ok", load(path));
  // The UTF-8 bytes of U+00FA, the character written as the value.
  EXPECT_EQ("\xC3\xBA", settings_.hostname);
}

struct LONG_LINE {
  size_t value_size;  // bytes after "Hostname="
  std::string rest;   // what follows them on the same line
  std::string result;
};

TEST_F(ConfigFiles, LinesLongerThanOneReadContinueAsTheNextLine) {
  // "Hostname=" is 9 bytes, so `first` value bytes fill one read exactly and leave no room for the
  // line feed.
  const size_t first = CFG_LINE_PIECE_SIZE - 9;  // what fits after "Hostname=" in one read
  const std::vector<LONG_LINE> cases = {
      // Fits whole, with its line feed.
      {first - 1, "", "ok"},
      // Its line feed is read on its own as an empty second line.
      {first, "", "ok"},
      {first, "Timeout=5", "ok"},
      {first, "xyz", "invalid entry [xyz] (not following \"parameter=value\" notation) in config"},
  };
  for (const LONG_LINE& c : cases) {
    settings_ = SETTINGS();
    // The closing "bad" line is wrong on purpose: the line number in its error shows how many
    // lines the long one was counted as.
    std::string content = "Hostname=" + std::string(c.value_size, 'a') + c.rest + "\nbad\n";
    std::string path = write(u8"long.conf", content);
    size_t pieces =
        (9 + c.value_size + c.rest.size() + 1 + CFG_LINE_PIECE_SIZE - 1) / CFG_LINE_PIECE_SIZE;
    std::string error = load(path);
    if (c.result == "ok") {
      // Only the line after the long one is wrong, and it is counted after every piece.
      EXPECT_EQ(
          "invalid entry [bad] (not following \"parameter=value\" notation) in config file [" +
              path + "], line " + std::to_string(pieces + 1),
          error)
          << c.value_size;
      // What follows the first read is not added to the value: it is parsed as a line of its own.
      EXPECT_EQ(std::min(c.value_size, first), settings_.hostname.value_or("").size());
      // "Timeout=5" begins exactly at the second read, so it is taken as a setting; without it
      // Timeout keeps its start value, 3.
      EXPECT_EQ(c.rest.empty() ? 3 : 5, settings_.timeout);
    } else {
      EXPECT_THAT(error, HasSubstr(c.result + " file [" + path + "], line 2")) << c.value_size;
    }
  }
}

TEST_F(ConfigFiles, CaseMattersInNames) {
  std::string path = write(u8"case.conf", "Timeout=5\ntimeout=6\n");
  EXPECT_EQ("unknown parameter [timeout] in config file [" + path + "], line 2", load(path));
  settings_ = SETTINGS();
  // The same file passes when not strict, and the lowercase line is dropped: Timeout stays 5 and
  // does not become 6.
  EXPECT_EQ("ok", load(path, 0, 0));
  EXPECT_EQ(5, settings_.timeout);
}

TEST_F(ConfigFiles, NonUtf8ValueFailsButNonUtf8CommentDoesNot) {
  // The lone byte E9 is not valid UTF-8. In a comment it is harmless, because comments are skipped
  // without that check; in the value below the same byte is an error.
  std::string comment = write(u8"comment.conf", "# caf\xE9\nHostname=ok\n");
  EXPECT_EQ("ok", load(comment));
  std::string value = write(u8"value.conf", "# ok\nHostname=caf\xE9\n");
  EXPECT_EQ("non-UTF-8 character at line 2 (Hostname=caf\xE9) in config file [" + value + "]",
            load(value));
  // A file saved as UTF-16 fails on its first line.
  std::string wide = write(u8"wide.conf", std::string("\xFF\xFEH\0=\0a\0", 8));
  // The byte FF occurs nowhere in UTF-8, so the mark at the start of such a file is enough to
  // refuse it.
  EXPECT_THAT(load(wide), HasSubstr("non-UTF-8 character at line 1 ("));
}

struct MANDATORY_CASE {
  const char* content;
  const char* missing;  // nullptr: nothing missing
};

TEST_F(ConfigFiles, MandatoryRowsMustEndUpSet) {
  // The first case shows that an empty "Text=" counts as set. The others leave out one row at a
  // time, and the message has to name that row.
  const std::vector<MANDATORY_CASE> cases = {
      {"Number=1\nText=\nList=a\n", nullptr},
      {"Text=t\nList=a\n", "Number"},
      {"Number=1\nList=a\n", "Text"},
      {"Number=1\nText=t\n", "List"},
  };
  for (const MANDATORY_CASE& c : cases) {
    // Fresh destinations for each case, so that a value from the previous file cannot stand in for
    // a missing one.
    int number = 0;
    uint64_t wide_number = 0;
    std::optional<std::string> text;
    std::optional<std::string> list;
    std::vector<std::string> lines;
    const CFG_PARAMETER table[] = {
        {.name = "Number",
         .variable = &number,
         .type = CFG_TYPE_INT,
         .mandatory = 1,
         .min = 0,
         .max = 0},
        {.name = "Text", .variable = &text, .type = CFG_TYPE_STRING, .mandatory = 1},
        {.name = "List", .variable = &list, .type = CFG_TYPE_STRING_LIST, .mandatory = 1},
        // Never tested, even when mandatory.
        {.name = "Wide",
         .variable = &wide_number,
         .type = CFG_TYPE_UINT64,
         .mandatory = 1,
         .min = 0,
         .max = 0},
        {.name = "Lines", .variable = &lines, .type = CFG_TYPE_MULTISTRING, .mandatory = 1},
    };
    std::string path = write(u8"mandatory.conf", c.content);
    std::string error;
    int rc = load_config_file(path.c_str(), table, 0, 1, &error);
    if (c.missing == nullptr) {
      // Wide and Lines are marked mandatory but no case sets them, so this success also proves
      // that their types are passed over.
      EXPECT_EQ(SUCCEED, rc) << error;
    } else {
      EXPECT_EQ(FAIL, rc);
      EXPECT_EQ(std::string("missing mandatory parameter [") + c.missing + "] in config file [" +
                    path + "]",
                error);
    }
  }
}

// The mandatory check looks at the destination and not at which lines were read: with no file at
// all, 0 counts as missing, while a 3 stored beforehand is enough.
TEST(LoadConfigFile, WithoutAFileOnlyChecksTheMandatoryRows) {
  int number = 0;
  const CFG_PARAMETER table[] = {{.name = "Number",
                                  .variable = &number,
                                  .type = CFG_TYPE_INT,
                                  .mandatory = 1,
                                  .min = 0,
                                  .max = 0}};
  std::string error;
  EXPECT_EQ(FAIL, load_config_file(nullptr, table, 0, 1, &error));
  EXPECT_EQ("missing mandatory parameter [Number] in config file []", error);
  number = 3;
  EXPECT_EQ(SUCCEED, load_config_file(nullptr, table, 0, 1, &error));
}

// The entry points the agent calls write the message to standard error and end with status 1.
using ParseConfigFileDeathTest = ConfigFiles;

TEST_F(ParseConfigFileDeathTest, EndsTheProcessOnErrors) {
  // In this style the child starts the test program anew and runs this test again up to its own
  // EXPECT_EXIT, writing the files a second time. The messages contain full paths, so parent and
  // child must use the same folder to agree on them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // putenv keeps the text on some systems: it must outlive the setting.
  static std::string share_dir;
  static std::string unshare_dir;
  share_dir = std::string(DIR_VARIABLE) + "=" + utf8(dir_);
  unshare_dir = std::string(DIR_VARIABLE) + "=";
  // Has to come before the first EXPECT_EXIT, because a child takes over the environment as it is
  // when it starts.
  putenv(share_dir.data());
  std::string bad = write(u8"bad.conf", "Timeout=5\nTimeout=0\n");
  std::string self = path_of(u8"self.conf");
  write(u8"self.conf", "Include=" + self + "\n");
  std::vector<CFG_PARAMETER> table = settings_.table();

  EXPECT_EXIT(parse_config_file(bad.c_str(), table, 0, 1), testing::ExitedWithCode(1),
              HasSubstr("wrong value of [Timeout] in config file [" + bad + "], line 2"));
  // Optional is 1 here: it forgives a missing main file, not an include that goes too deep.
  EXPECT_EXIT(parse_config_file(self.c_str(), table, 1, 1), testing::ExitedWithCode(1),
              HasSubstr("Recursion detected! Skipped processing of '" + self + "'."));
  // Starting at level 3 the file can include itself fewer times before the limit, but the end is
  // the same: message and exit status 1.
  EXPECT_EXIT(parse_config_level(self.c_str(), table, 3, 0, 1), testing::ExitedWithCode(1),
              HasSubstr("Recursion detected! Skipped processing of '" + self + "'."));
  // Without this, tests that run later in this process would take over this test's folder instead
  // of making their own.
  putenv(unshare_dir.data());
}

TEST_F(ConfigFiles, EntryPointsReturnWhenAllIsWell) {
  std::string good = write(u8"good.conf", "Timeout=5\n");
  std::vector<CFG_PARAMETER> table = settings_.table();
  EXPECT_EQ(SUCCEED, parse_config_file(good.c_str(), table, 0, 1));
  // The optional file is missing, so this call succeeds without storing anything, and the 5 from
  // the call before is still there below.
  EXPECT_EQ(SUCCEED, parse_config_file(path_of(u8"missing.conf").c_str(), table, 1, 1));
  EXPECT_EQ(5, settings_.timeout);

  // At the deepest level the reader refuses without reading and leaves the ending to its caller.
  testing::internal::CaptureStderr();
  // The file itself is good; the level alone causes the refusal. The process goes on, unlike in
  // the death test, where the limit is met further down in an include.
  EXPECT_EQ(FAIL, parse_config_level(good.c_str(), table, CFG_MAX_INCLUDE_LEVEL, 0, 1));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Recursion detected! Skipped processing of '" + good + "'."));
}

}  // namespace

// Editors write a UTF-8 byte-order mark first; it belongs to no parameter, in the main file or
// in an included one. Elsewhere the same bytes are text.
TEST_F(ConfigFiles, ByteOrderMarkAtTheStartOfAFileIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  std::string inner = write(u8"inner.conf", bom + "Timeout=7\r\n");
  std::string main = write(u8"main.conf", bom + "Hostname=h\nInclude=" + inner + "\n");
  EXPECT_EQ("ok", load(main));
  EXPECT_EQ("h", settings_.hostname);
  EXPECT_EQ(7, settings_.timeout);

  settings_ = SETTINGS();
  // With the mark taken off nothing is left, which must count as an empty file and not as a bad
  // line.
  std::string only = write(u8"only.conf", bom);
  EXPECT_EQ("ok", load(only));

  // On the second line the mark is valid UTF-8 text and becomes part of the name, so the error is
  // an unknown parameter and not a wrong encoding.
  std::string later = write(u8"later.conf", "Hostname=h\n" + bom + "Timeout=7\n");
  EXPECT_EQ("unknown parameter [" + bom + "Timeout] in config file [" + later + "], line 2",
            load(later));
}

// Unlike load_config_file, the check goes on after an error and collects the problems in reading
// order, those of an included file at the place of its Include.
TEST_F(ConfigFiles, CheckFindsEveryProblemWithItsPlace) {
  std::string missing = path_of(u8"missing.conf");
  std::string inner = write(u8"inner.conf", "Timeout=99\nBogus=1\n");
  std::string main =
      write(u8"main.conf", "Hostname=h\nFoo=1\nInclude=" + inner + "\nTimeout=5\nno equals\n" +
                               "Include=" + missing + "\nBufferSize=3\n");
  std::vector<CFG_PARAMETER> table = settings_.table();
  CFG_CHECK check;
  EXPECT_EQ(FAIL, check_config_file(main.c_str(), table, &check));

  std::vector<std::string> places;
  for (const CFG_PROBLEM& p : check.problems) {
    // File, line and message in one string, so that one comparison covers all three and the order
    // as well.
    places.push_back(p.file + ":" + std::to_string(p.line) + " " + p.message);
  }
  EXPECT_EQ(places,
            (std::vector<std::string>{
                main + ":2 unknown parameter [Foo] in config file [" + main + "], line 2",
                inner + ":1 wrong value of [Timeout] in config file [" + inner + "], line 1",
                inner + ":2 unknown parameter [Bogus] in config file [" + inner + "], line 2",
                main +
                    ":5 invalid entry [no equals] (not following \"parameter=value\" "
                    "notation) in config file [" +
                    main + "], line 5",
                main + ":6 cannot open config file [" + missing + "]: " + errno_text(ENOENT) +
                    " (Include in config file [" + main + "], line 6)",
            }));
  // The good lines are stored, and their places kept for the checks of their values.
  EXPECT_EQ(5, settings_.timeout);
  // This line comes after all the errors, so its value shows that reading went on to the end of
  // the file.
  EXPECT_EQ(3, settings_.buffer_size);
  std::vector<std::string> origins;
  for (const CFG_ORIGIN& o : check.origins) {
    origins.push_back(o.name + "@" + (o.file == inner ? "inner" : "main") + ":" +
                      std::to_string(o.line));
  }
  EXPECT_EQ(origins,
            (std::vector<std::string>{"Hostname@main:1", "Timeout@main:4", "BufferSize@main:7"}));
}

TEST_F(ConfigFiles, CheckOfAGoodFileFindsNothing) {
  std::string main = write(u8"main.conf", "\xEF\xBB\xBFHostname=h\n# Timeout=99\nTimeout=4\n");
  std::vector<CFG_PARAMETER> table = settings_.table();
  CFG_CHECK check;
  EXPECT_EQ(SUCCEED, check_config_file(main.c_str(), table, &check));
  EXPECT_TRUE(check.problems.empty());
  // Hostname and Timeout=4; the Timeout in the comment leaves no origin.
  EXPECT_EQ(check.origins.size(), 2u);
}

// Loading such a file goes down to the level limit, but the check stops at the first repeat.
// Otherwise Foo would be reported again for each level, and there would be more than two problems.
TEST_F(ConfigFiles, CheckReportsASelfIncludeOnce) {
  std::string path = path_of(u8"self.conf");
  write(u8"self.conf", "Include=" + path + "\nFoo=1\n");
  std::vector<CFG_PARAMETER> table = settings_.table();
  CFG_CHECK check;
  EXPECT_EQ(FAIL, check_config_file(path.c_str(), table, &check));
  ASSERT_EQ(check.problems.size(), 2u);
  EXPECT_EQ(check.problems[0].message, "Recursion detected! Skipped processing of '" + path +
                                           "'. (Include in config file [" + path + "], line 1)");
  EXPECT_EQ(check.problems[1].line, 2);
}

TEST_F(ConfigFiles, CheckOfAMissingFileSaysSo) {
  std::string missing = path_of(u8"missing.conf");
  std::vector<CFG_PARAMETER> table = settings_.table();
  CFG_CHECK check;
  EXPECT_EQ(FAIL, check_config_file(missing.c_str(), table, &check));
  ASSERT_EQ(check.problems.size(), 1u);
  EXPECT_EQ(check.problems[0].line, 0);
  EXPECT_EQ(check.problems[0].message,
            "cannot open config file [" + missing + "]: " + errno_text(ENOENT));
}
