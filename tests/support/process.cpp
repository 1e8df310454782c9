/*
 * Starts child processes for tests and collects their exit status and output, with helpers for
 * temporary directories, whole files and free ports. A child writes stdout and stderr to files in
 * its own directory, so output can be read while it runs and no pipe can fill up and block it.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

std::string MakeTempDir() {
  char tmpl[] = "/tmp/p2k-test-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  return tmpl;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // A missing or empty file gives "", so Out and Err may be called before the child has created
  // its files.
  s << f.rdbuf();
  return s.str();
}

Child::Child(const std::vector<std::string>& argv,
             const std::vector<std::string>& env) {
  dir_ = MakeTempDir();
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // The whole "KEY=value" string is stored under its key, so an entry from env replaces the
    // inherited one instead of adding a duplicate.
    vars[kv.substr(0, eq)] = kv;
  }
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    std::string key = kv.substr(0, eq);
    // An entry with nothing after "=" unsets the variable: "FOO=" removes FOO, "FOO=1" sets it.
    if (eq == kv.size() - 1) vars.erase(key);
    else vars[key] = kv;
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : vars) env_strings.push_back(v);
  // These arrays point into argv and env_strings, which must not change before execve. They are
  // built before fork so that the child allocates nothing, as another thread may have held the
  // heap lock at the fork.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env_strings) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const std::string out = dir_ + "/out", err = dir_ + "/err";
  pid_ = fork();
  if (pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    setpgid(0, 0);
    // execve does not search PATH, so argv[0] must be a path to the program. If it fails, _exit
    // ends the copy with 127 without running the parent's exit handlers.
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Child::Signal(int sig) {
  // Once reaped, the pid may belong to another process, and kill with a pid of 0 or -1 would reach
  // many processes.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::string Child::Out() const { return ReadFile(dir_ + "/out"); }
std::string Child::Err() const { return ReadFile(dir_ + "/err"); }

bool Child::WaitForErr(const std::string& needle,
                       std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Err().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches text written during the final sleep, and makes a zero timeout still
  // check once.
  return Err().find(needle) != std::string::npos;
}

ProcessResult Child::Wait(std::chrono::milliseconds timeout) {
  ProcessResult r;
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (!reaped_) {
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      r.timed_out = true;
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait is short; it also fills status for the
      // signal reported below.
      waitpid(pid_, &status, 0);
      reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status) && !r.timed_out) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = Out();
  r.err = Err();
  return r;
}

ProcessResult Run(const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeout,
                  const std::vector<std::string>& env) {
  Child c(argv, env);
  return c.Wait(timeout);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace testsupport
