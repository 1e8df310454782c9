// Sends the structured and plain log to a file while the object lives, so
// tests can read the lines a run wrote. The log's output and threshold are
// put back as they were at the end, also when a test changed the threshold
// in between. Not for concurrent use.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/log/log.h"
#include "tests/support/process.h"

namespace testsupport {

class LogCapture {
 public:
  // Sets the threshold to `threshold` while capturing; std::nullopt keeps
  // the one in force.
  explicit LogCapture(std::optional<platform::log::Level> threshold = platform::log::Level::kDebug)
      : dir_(MakeTempDir()), path_(dir_ + "/log") {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    EXPECT_GE(fd_, 0) << "cannot open " << path_;
    old_fd_ = platform::log::SetOutputForTesting(fd_);
    old_level_ = platform::log::Threshold();
    if (threshold) platform::log::SetThreshold(*threshold);
  }
  ~LogCapture() {
    platform::log::SetOutputForTesting(old_fd_);
    platform::log::SetThreshold(old_level_);
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return ReadFile(path_); }

  // The lines so far, each with its newline; a last line without one is a
  // test failure.
  std::vector<std::string> Lines() const {
    const std::string all = Text();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl + 1 - start));
    }
    EXPECT_EQ(start, all.size()) << "output does not end with a newline";
    return lines;
  }

  // Whether a debug line with the message `msg` (as JSON writes it) was logged.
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

}  // namespace testsupport
