// Log files held open by the agent do not stop their writer: another process renames and deletes
// a file while the agent's descriptor is open.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "../logfiles_test_util.h"
#include "yvncommon/wide.h"
#include "yvnencoding/encoding.h"
#include "yvnencoding/encoding_platform.h"
#include "yvnexec/execute.h"

namespace {

class ShareMode : public LogFilesTest {
 protected:
  // Runs a command of cmd.exe in a process of its own; true when it succeeded.
  bool in_other_process(const std::string& command) {
    std::string output;
    char error[256];
    return SUCCEED == yvn_execute(command.c_str(), &output, error, sizeof(error), 20) &&
           output.find("cannot") == std::string::npos;
  }
  bool move(const std::string& from, const std::string& to) {
    in_other_process("move /Y \"" + path(from) + "\" \"" + path(to) + "\"");
    return !std::filesystem::exists(path(from)) && std::filesystem::exists(path(to));
  }
};

TEST_F(ShareMode, WriterRenamesAndDeletesAnOpenLog) {
  write("app.log", "line one\n");
  const int fd = open_file_utf8(path("app.log").c_str(), OPEN_READ_BINARY);
  ASSERT_NE(-1, fd);
  EXPECT_TRUE(move("app.log", "app.log.1"));
  char buffer[16] = {};
  EXPECT_EQ(9, file_read(fd, buffer, sizeof(buffer)));
  in_other_process("del /F /Q \"" + path("app.log.1") + "\"");
  EXPECT_EQ(SUCCEED, close_file(fd));
  EXPECT_FALSE(std::filesystem::exists(path("app.log.1")));
}

// The same writer against a reader that does not share deletion: shows that the system really
// enforces the share modes, so the test above proves something.
TEST_F(ShareMode, ReaderWithoutDeleteSharingBlocksTheRename) {
  write("app.log", "line one\n");
  HANDLE handle = CreateFileW(utf8_to_wide(path("app.log")).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  EXPECT_FALSE(move("app.log", "app.log.1"));
  CloseHandle(handle);
  EXPECT_TRUE(move("app.log", "app.log.1"));
}

}  // namespace
