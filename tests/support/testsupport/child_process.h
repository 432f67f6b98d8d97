// A child process for tests: started with posix_spawn, standard output read
// through a pipe with bounded waits, killed and reaped on destruction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cli_test {

// Whether this process may listen on ip:port (port 80 needs root or
// CAP_NET_BIND_SERVICE); tests on the default addresses skip when it may not.
bool can_listen_on(const char* ip, uint16_t port);

class ChildProcess {
 public:
  // argv[0] is the program path. Standard input comes from stdin_path (or
  // /dev/null when empty), standard error goes to stderr_path (or is discarded
  // when empty).
  ChildProcess(const std::vector<std::string>& argv, const std::string& stderr_path = "",
               const std::string& stdin_path = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads until a line containing needle arrived (true) or timeout_ms passed.
  bool wait_for_line(const std::string& needle, uint32_t timeout_ms);
  // Reads to the end of output and reaps; the exit status, or -1 on time-out
  // (the child is then killed).
  int wait_exit(uint32_t timeout_ms);
  // Everything read so far, split into lines.
  std::vector<std::string> lines() const;
  const std::string& output() const { return out_; }
  // SIGTERM, then reaps within timeout_ms (SIGKILL after that).
  void terminate(uint32_t timeout_ms = 5000);

 private:
  // Reads what arrives within timeout_ms: 1 got bytes, 0 none yet, -1 end of output.
  int read_some(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool eof_ = false;
  int status_ = -1;
  std::string out_;
};

}  // namespace cli_test
