// The file list of log items: splitting a logrt[] parameter, the entry rules, the order, the
// head digest and the file identity.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "file_times.h"
#include "logfiles_test_util.h"
#include "unopenable.h"
#include "yelvan_agent/logfiles/logfiles.h"
#include "yelvan_agent/logfiles/logfiles_os.h"
#include "yvncrypto/md5.h"

namespace {

// Adds name comparison to the scratch directory and debug log of the base fixture. Entries carry
// full paths, so tests shorten them before comparing order.
class LogFileList : public LogFilesTest {
 protected:
  // Cuts dir().size() characters, trailing separator included, off the front, so the listed files
  // must lie directly under the scratch directory.
  std::vector<std::string> names(const std::vector<LOGFILE_INFO>& list) {
    std::vector<std::string> out;
    for (const LOGFILE_INFO& f : list) out.push_back(f.filename.substr(dir().size()));
    return out;
  }
};

TEST_F(LogFileList, SplitsAtTheRightmostExistingDirectory) {
  std::filesystem::create_directories(dir_ / "logs");
  const char sep = log_path_separator();
  std::string directory, format;
  // The expression's own separators (an escaped character on Windows) are passed over.
  const std::string param = dir() + "logs" + sep + "app" + sep + ".*" + sep + "x";
  // The cut falls after "logs" because neither "logs/app" nor "logs/app/.*" exists in the scratch
  // directory; creating an "app" directory there would move it.
  ASSERT_EQ(SUCCEED, split_filename(param.c_str(), &directory, &format));
  EXPECT_EQ(dir() + "logs" + sep, directory);
  EXPECT_EQ(std::string("app") + sep + ".*" + sep + "x", format);

  const std::string trailing = dir() + "logs" + sep;
  // Nothing is left for the expression after the last separator, which is a failure even though
  // the directory exists.
  EXPECT_EQ(FAIL, split_filename(trailing.c_str(), &directory, &format));
  EXPECT_EQ(1u, count_in(log_text(), "cannot split '" + trailing + "'"));
  EXPECT_EQ(FAIL, split_filename("", &directory, &format));
  EXPECT_EQ(FAIL, split_filename("nodirectory", &directory, &format));
  // A directory that does not exist is taken as part of the expression.
  const std::string missing = dir() + "none" + sep + "a.log";
  ASSERT_EQ(SUCCEED, split_filename(missing.c_str(), &directory, &format));
  EXPECT_EQ(dir(), directory);
}

TEST_F(LogFileList, DirectoryPartOfAtMost259Characters) {
  const char sep = log_path_separator();
  std::string base = dir();
  // A directory part (with its separator) of exactly 259 and then 260 characters.
  std::string long_dir = base + std::string(258 - base.size(), 'd') + sep;
  // The base, 258 - base.size() letters and one separator add up to 259. The subtraction is
  // unsigned, so the scratch path must be shorter than that.
  ASSERT_EQ(259u, long_dir.size());
  std::error_code ec;
  std::filesystem::create_directories(long_dir, ec);
  if (ec) GTEST_SKIP() << "cannot create " << long_dir;
  std::string directory, format;
  EXPECT_EQ(SUCCEED, split_filename((long_dir + "a.log").c_str(), &directory, &format));
  std::string longer = base + std::string(259 - base.size(), 'e') + sep;
  // This 260-character directory is never created. The logged message shows that the length
  // decides here, rather than a fallback to the existing base directory as for other missing
  // directories.
  EXPECT_EQ(FAIL, split_filename((longer + "a.log").c_str(), &directory, &format));
  EXPECT_EQ(1u, count_in(log_text(), "cannot proceed: directory path is too long"));
}

TEST_F(LogFileList, OrderIsByTimeThenNameDescending) {
  std::vector<LOGFILE_INFO> list;
  YVN_STAT st{};
  // The zeroed YVN_STAT gives all entries the same identity and size, so a.log and b.log differ by
  // name alone and the later duplicate is recognised by its name.
  st.mtime = 100;
  add_logfile(&list, "a.log", st);
  add_logfile(&list, "b.log", st);
  st.mtime = 50;
  add_logfile(&list, "c.log", st);
  st.mtime = 100;
  add_logfile(&list, "a.log", st);  // already there
  ASSERT_EQ(3u, list.size());
  // c.log was added last but has time 50 against 100, so it moves to the front; b.log then
  // precedes a.log by descending name.
  EXPECT_EQ("c.log", list[0].filename);
  EXPECT_EQ("b.log", list[1].filename);
  EXPECT_EQ("a.log", list[2].filename);
  EXPECT_EQ(1u, count_in(log_text(), "add_logfile() file 'a.log' already added"));
  // add_logfile leaves -1 for a digest not yet taken, which differs from 0, the digest of an empty
  // file.
  EXPECT_EQ(-1, list[0].md5size);
}

TEST_F(LogFileList, LogrtListsMatchingFilesNotOlderThanMtime) {
  write("app.log", "now");
  write("app.log.1", std::string(100, '1'));
  write("app.log.2", std::string(1000, '2'));
  write("other.txt", "x");
  std::filesystem::create_directories(dir_ / "app.log.dir");
  write("app.log.old", "old");
  set_age("app.log.2", 300);
  set_age("app.log.1", 200);
  set_age("app.log.old", 5000);
  // The limit lies 1000 seconds back: ages 300 and 200 pass, while app.log.old at 5000 is dropped.
  // app.log.dir matches the expression too but is left out as a directory.
  const int mtime = static_cast<int>(time(nullptr)) - 1000;
  std::vector<LOGFILE_INFO> list;
  int kind = -1;
  const std::string param = dir() + "app\\.log.*";
  ASSERT_EQ(SUCCEED, build_logfile_list(1, param.c_str(), mtime, &list, &kind));
  EXPECT_EQ((std::vector<std::string>{"app.log.2", "app.log.1", "app.log"}), names(list));
  EXPECT_EQ(1, kind);
  // The head digest covers at most 512 bytes, so sizes 1000, 100 and 3 give 512, 100 and 3.
  EXPECT_EQ(512, list[0].md5size);
  EXPECT_EQ(100, list[1].md5size);
  EXPECT_EQ(3, list[2].md5size);
  unsigned char digest[16];
  // app.log.1 is shorter than 512 bytes, so its head digest must equal the MD5 of its whole
  // content.
  MD5_STATE md5;
  md5_init(&md5);
  md5_append(&md5, std::string(100, '1').data(), 100);
  md5_finish(&md5, digest);
  EXPECT_EQ(0, memcmp(digest, list[1].md5buf.data(), 16));
  EXPECT_NE(list[0].ino_lo, list[1].ino_lo);
  EXPECT_EQ(list[0].dev, list[1].dev);
}

TEST_F(LogFileList, EmptyFileHasTheDigestOfNoBytes) {
  write("empty.log", "");
  std::vector<LOGFILE_INFO> list;
  int kind = 0;
  ASSERT_EQ(SUCCEED, build_logfile_list(0, path("empty.log").c_str(), 0, &list, &kind));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(0, list[0].md5size);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", md5_hex(list[0].md5buf.data()));
}

TEST_F(LogFileList, FailuresAndEmptyDirectory) {
  std::vector<LOGFILE_INFO> list;
  int kind = 0;
  EXPECT_EQ(FAIL, build_logfile_list(0, dir_.string().c_str(), 0, &list, &kind));
  EXPECT_EQ(FAIL, build_logfile_list(0, path("absent.log").c_str(), 0, &list, &kind));
  EXPECT_EQ(FAIL, build_logfile_list(1, (dir() + "app(").c_str(), 0, &list, &kind));
  // An existing directory without a match is a success with an empty list, unlike the three
  // failures above.
  EXPECT_EQ(SUCCEED, build_logfile_list(1, (dir() + "none.*").c_str(), 0, &list, &kind));
  EXPECT_TRUE(list.empty());
  // Read after all four calls, so a count of 1 also shows that no other case logged the same
  // message.
  const std::string text = log_text();
  EXPECT_EQ(1u, count_in(text, "is not a regular file, it cannot be used in log[] item"));
  EXPECT_EQ(1u, count_in(text,
                         "Cannot compile a regexp describing filename pattern 'app(' for a logrt[] "
                         "item. Error: Unmatched ( or \\("));
  EXPECT_EQ(1u, count_in(text, "there are no files matching \"none.*\""));
}

// A logrt[] match that cannot be opened (a rotated log only its owner may read) is left out of the
// list, with one warning while it stays so; the item fails only when no match can be opened.
TEST_F(LogFileList, UnopenableMatchIsLeftOutWithOneWarning) {
  write("app.log", "readable\n");
  write("app.log.1", "rotated\n");
  set_age("app.log.1", 100);
  const std::string all = dir() + "app\\.log.*", rotated_only = dir() + "app\\.log\\.1";
  const std::string warning = "cannot open \"" + path("app.log.1") + "\"'";
  std::vector<LOGFILE_INFO> list;
  int kind = 0;
  {
    // Holds the file unopenable until the end of this block; the listing after the block relies on
    // its release.
    UNOPENABLE_FILE held(path("app.log.1"), log_file_);
    if (!held.held()) GTEST_SKIP() << "no way to make a file unopenable here";
    for (int check = 0; check < 3; check++) {
      list.clear();
      ASSERT_EQ(SUCCEED, build_logfile_list(1, all.c_str(), 0, &list, &kind));
      EXPECT_EQ((std::vector<std::string>{"app.log"}), names(list));
    }
    // Counted before the calls below, which try the same file through other items and may log on
    // their own.
    EXPECT_EQ(1u, count_in(log_text(), warning));
    list.clear();
    // The file matches but cannot be opened, and with no other match the item fails instead of
    // returning an empty list.
    EXPECT_EQ(FAIL, build_logfile_list(1, rotated_only.c_str(), 0, &list, &kind));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(FAIL, build_logfile_list(0, path("app.log.1").c_str(), 0, &list, &kind));
  }
  list.clear();
  ASSERT_EQ(SUCCEED, build_logfile_list(1, all.c_str(), 0, &list, &kind));
  EXPECT_EQ((std::vector<std::string>{"app.log.1", "app.log"}), names(list));
  // An unopenable file still counts as a match, so the message for an empty result must not
  // appear.
  EXPECT_EQ(0u, count_in(log_text(), "there are no files matching"));
}

// Files of the same second are ordered by what follows the order of writing (the modification
// time to its full precision, then the creation time), and only then by name.
TEST(ReadBefore, EqualSecondsFollowTheOrderOfWriting) {
  const auto entry = [](const char* name, int32_t mtime, int64_t mtime_ns, int64_t btime_ns) {
    LOGFILE_INFO f;
    f.filename = name;
    f.mtime = mtime;
    f.mtime_ns = mtime_ns;
    f.btime_ns = btime_ns;
    return f;
  };
  // The times are 100.1 and 100.6 seconds. Creation time (5 against 1) and descending name would
  // both put app.log first, so the result can come only from the modification time's fraction.
  const LOGFILE_INFO rotated = entry("app.1.log", 100, 100100000000, 5);
  const LOGFILE_INFO current = entry("app.log", 100, 100600000000, 1);
  EXPECT_TRUE(read_before(rotated, current));
  EXPECT_FALSE(read_before(current, rotated));
  // Swapping the names while the creation times stay 1 and 2 must not change the answer, so the
  // name has no say here.
  EXPECT_TRUE(read_before(entry("b", 100, 7, 1), entry("a", 100, 7, 2)) ==
              read_before(entry("a", 100, 7, 1), entry("b", 100, 7, 2)));
  EXPECT_TRUE(read_before(entry("b.log", 100, 7, 1), entry("a.log", 100, 7, 1)));
  // Whole seconds are compared first: 99 wins over 100 although its mtime_ns and btime_ns are
  // larger.
  EXPECT_TRUE(read_before(entry("z", 99, 999, 9), entry("a", 100, 0, 0)));
}

TEST_F(LogFileList, RotatedInTheSameSecondIsListedBeforeItsSuccessor) {
  write("app.1.log", "rotated\n");
  write("app.log", "current\n");
  // A whole second in nanoseconds, so that adding 0.1 and 0.6 seconds keeps both files within it.
  const int64_t second = (static_cast<int64_t>(time(nullptr)) - 5) * 1000000000;
  ASSERT_TRUE(set_file_mtime_ns(path("app.1.log"), second + 100000000));
  ASSERT_TRUE(set_file_mtime_ns(path("app.log"), second + 600000000));
  std::vector<LOGFILE_INFO> list;
  int kind = 0;
  ASSERT_EQ(SUCCEED, build_logfile_list(1, (dir() + "app.*").c_str(), 0, &list, &kind));
  EXPECT_EQ((std::vector<std::string>{"app.1.log", "app.log"}), names(list));
}

// A file whose identity, size and times are those of the saved list was not written to: its
// digests come from the saved list, while a file written to since is read again.
TEST_F(LogFileList, UnchangedFilesKeepTheirSavedDigests) {
  write("app.log.1", std::string(2000, 'o'));
  write("app.log", std::string(700, 'n'));
  set_age("app.log.1", 100);
  set_age("app.log", 50);
  const std::string param = dir() + "app\\.log.*";
  std::vector<LOGFILE_INFO> saved;
  int kind = 0;
  ASSERT_EQ(SUCCEED, build_logfile_list(1, param.c_str(), 0, &saved, &kind));
  ASSERT_EQ(2u, saved.size());
  EXPECT_EQ(512, saved[0].tail_size);
  // Keeps the true head digest of app.log before the saved copy is overwritten.
  const std::array<unsigned char, 16> real = saved[1].md5buf;
  // Marks the saved digests with false bytes: an entry showing 0xAB or 0xCD was copied from the
  // saved list, any other was computed from the file.
  for (LOGFILE_INFO& f : saved) f.md5buf.fill(0xAB), f.tail_md5.fill(0xCD);
  // Appending grows the file from 700 to 701 bytes without touching its first 512, so a fresh head
  // digest must equal the one kept in real.
  write("app.log", "x", true);
  // Age 40 changes the time as well as the size, yet leaves app.log newer than app.log.1 at 100,
  // so the order holds.
  set_age("app.log", 40);
  std::vector<LOGFILE_INFO> list;
  ASSERT_EQ(SUCCEED, build_logfile_list(1, param.c_str(), 0, &list, &kind, &saved));
  ASSERT_EQ((std::vector<std::string>{"app.log.1", "app.log"}), names(list));
  EXPECT_EQ(0xAB, list[0].md5buf[0]);
  EXPECT_EQ(0xCD, list[0].tail_md5[0]);
  EXPECT_EQ(real, list[1].md5buf);
  EXPECT_EQ(701u, list[1].size);
}

}  // namespace
