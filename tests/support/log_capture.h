// Sends the structured log to a file at debug level while the object lives,
// so tests can look for the lines a run wrote. Not for concurrent use.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "internal/platform/log/log.h"
#include "tests/support/process.h"

namespace testpeer {

class LogCapture {
 public:
  LogCapture() : dir_(testsupport::MakeTempDir()), path_(dir_ + "/log") {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    old_fd_ = platform::log::SetOutputForTesting(fd_);
    old_level_ = platform::log::Threshold();
    platform::log::SetThreshold(platform::log::Level::kDebug);
  }
  ~LogCapture() {
    platform::log::SetOutputForTesting(old_fd_);
    platform::log::SetThreshold(old_level_);
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string Text() const { return testsupport::ReadFile(path_); }
  bool Has(const std::string& msg) const {
    return Text().find(R"("level":"debug","msg":")" + msg + "\"") != std::string::npos;
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  int old_fd_ = -1;
  platform::log::Level old_level_;
};

}  // namespace testpeer
