// A file that the test's own process cannot open while an UNOPENABLE_FILE holds it, as a log that
// only another user may read or that another program holds without sharing (posix/ and win32/).
#pragma once

#include <memory>
#include <string>

class UNOPENABLE_FILE {
 public:
  // `log_file` is the test's debug log, which must stay writable meanwhile.
  UNOPENABLE_FILE(const std::string& path, const std::string& log_file);
  ~UNOPENABLE_FILE();
  UNOPENABLE_FILE(const UNOPENABLE_FILE&) = delete;
  UNOPENABLE_FILE& operator=(const UNOPENABLE_FILE&) = delete;

  // False when the system gave no way to make the file unopenable here.
  bool held() const;

 private:
  struct STATE;
  std::unique_ptr<STATE> state_;
};
