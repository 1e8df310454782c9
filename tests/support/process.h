// Test helpers: child processes with captured output, free loopback ports,
// temporary directories. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal or still running at kill
  int signal = 0;      // the terminating signal, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

// A child process whose standard output and error go to temporary files.
class Child {
 public:
  // Starts argv[0] (a path) with argv; `env` entries "K=V" are added to (or
  // replace in) the current environment, "K=" with nothing after removes K.
  Child(const std::vector<std::string>& argv,
        const std::vector<std::string>& env = {});
  ~Child();  // kills the child if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits up to `timeout` for the child to end; kills it (SIGKILL) after
  // that and reports timed_out.
  ProcessResult Wait(std::chrono::milliseconds timeout);
  // What the child has written so far.
  std::string Out() const;
  std::string Err() const;
  // Waits up to `timeout` until standard error contains `needle`.
  bool WaitForErr(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string dir_;
};

// Runs a command to its end (bounded by `timeout`).
ProcessResult Run(const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeout,
                  const std::vector<std::string>& env = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A fresh directory under /tmp, removed by nobody (tests are short-lived).
std::string MakeTempDir();
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

}  // namespace testsupport
