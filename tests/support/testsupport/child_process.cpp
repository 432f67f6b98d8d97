// Test child processes: spawn, bounded reads of their output, kill and reap.
#include "testsupport/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

extern char** environ;

namespace cli_test {

namespace {
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stderr_path,
                           const std::string& stdin_path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path.empty() ? "/dev/null" : stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && status_ == -1) terminate();
  if (out_fd_ >= 0) ::close(out_fd_);
}

int ChildProcess::read_some(int timeout_ms) {
  if (eof_ || out_fd_ < 0) return -1;
  pollfd p{out_fd_, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (r <= 0) return 0;
  char buf[4096];
  ssize_t n = ::read(out_fd_, buf, sizeof(buf));
  if (n <= 0) {
    eof_ = true;
    return -1;
  }
  out_.append(buf, static_cast<size_t>(n));
  return 1;
}

bool ChildProcess::wait_for_line(const std::string& needle, uint32_t timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  while (true) {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    const int64_t left = deadline - now_ms();
    if (left <= 0 || read_some(static_cast<int>(left)) < 0) {
      for (const auto& l : lines())
        if (l.find(needle) != std::string::npos) return true;
      return false;
    }
  }
}

int ChildProcess::wait_exit(uint32_t timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  while (!eof_) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) break;
    read_some(static_cast<int>(left));
  }
  while (pid_ > 0 && status_ == -1) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (now_ms() >= deadline) {
      terminate(1000);
      return -1;
    }
    ::usleep(5000);
  }
  return status_;
}

void ChildProcess::terminate(uint32_t timeout_ms) {
  if (pid_ <= 0 || status_ != -1) return;
  ::kill(pid_, SIGTERM);
  const int64_t deadline = now_ms() + timeout_ms;
  int st = 0;
  while (::waitpid(pid_, &st, WNOHANG) == 0) {
    if (now_ms() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    ::usleep(5000);
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  while (read_some(0) > 0) {
  }
}

std::vector<std::string> ChildProcess::lines() const {
  std::vector<std::string> v;
  std::istringstream in(out_);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

}  // namespace cli_test

namespace cli_test {

bool can_listen_on(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 || errno != EACCES;
  ::close(fd);
  return ok;
}

}  // namespace cli_test
