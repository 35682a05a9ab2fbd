// An unopenable file on POSIX systems: its mode lets only its owner read it, and a process of root
// (which opens any file) acts as the unprivileged user "nobody" meanwhile.
#include "../unopenable.h"

#include <sys/stat.h>
#include <unistd.h>

constexpr uid_t NOBODY = 65534;

struct UNOPENABLE_FILE::STATE {
  std::string path;
  bool held = false;
  bool as_nobody = false;
};

UNOPENABLE_FILE::UNOPENABLE_FILE(const std::string& path, const std::string& log_file)
    : state_(std::make_unique<STATE>()) {
  state_->path = path;
  if (0 != chmod(path.c_str(), geteuid() == 0 ? 0600 : 0)) return;
  if (geteuid() == 0) {
    if (0 != chmod(log_file.c_str(), 0666) || 0 != seteuid(NOBODY)) return;
    state_->as_nobody = true;
  }
  state_->held = true;
}

UNOPENABLE_FILE::~UNOPENABLE_FILE() {
  if (state_->as_nobody && 0 != seteuid(0)) _exit(99);
  chmod(state_->path.c_str(), 0644);
}

bool UNOPENABLE_FILE::held() const { return state_->held; }
