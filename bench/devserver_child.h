// A zelto-devserver child on ephemeral loopback ports for the benches that
// drive whole clients: started, its endpoints read from its ready line, its
// output drained (so it never blocks on a full pipe), killed at the end.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

namespace bench {

struct Endpoint {
  std::string ip;
  uint16_t port = 0;
};

class DevServerChild {
 public:
  // path: the zelto-devserver program. ok() tells whether it got ready.
  explicit DevServerChild(const std::string& path) {
    // The shell prints its pid, then becomes the server.
    const std::string cmd = "echo $$; exec '" + path +
                            "' --link 127.0.0.1:0 --account 127.0.0.1:0 --report 127.0.0.1:0 "
                            "--quiet-messages";
    out_ = ::popen(cmd.c_str(), "r");
    if (!out_) return;
    char line[1024];
    if (!std::fgets(line, sizeof line, out_)) return;
    pid_ = std::atoi(line);
    // The ready line comes within a few lines, or the server failed.
    const std::regex ready(
        R"(ready: link server (\S+):(\d+) \(TCP\), account service (\S+):(\d+) \(HTTP\), )"
        R"(report server (\S+):(\d+) \(UDP\))");
    for (int i = 0; i < 20 && std::fgets(line, sizeof line, out_); ++i) {
      std::cmatch m;
      if (!std::regex_search(line, m, ready)) continue;
      link = {m[1], static_cast<uint16_t>(std::stoi(m[2]))};
      account = {m[3], static_cast<uint16_t>(std::stoi(m[4]))};
      report = {m[5], static_cast<uint16_t>(std::stoi(m[6]))};
      break;
    }
    if (link.port == 0) return;
    std::thread([f = out_] {
      char buf[4096];
      while (std::fread(buf, 1, sizeof buf, f) > 0) {
      }
    }).detach();
  }
  ~DevServerChild() { stop(); }
  // Ends the server; a program that leaves through _Exit calls it first.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  DevServerChild(const DevServerChild&) = delete;
  DevServerChild& operator=(const DevServerChild&) = delete;

  bool ok() const { return link.port != 0; }
  Endpoint link, account, report;

 private:
  FILE* out_ = nullptr;
  int pid_ = -1;
};

}  // namespace bench
