// Standard output redirected into a file for a test to read.
#include "testsupport/stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zelto_test {

// Swaps fd 1 for a temporary file and keeps a duplicate of the old one to put back on destruction.
StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char path[] = "/tmp/zelto-stdout-XXXXXX";
  file_fd_ = mkstemp(path);
  path_ = path;
  saved_fd_ = dup(1);
  dup2(file_fd_, 1);
}

StdoutCapture::~StdoutCapture() {
  // Text still in the stdio buffer would otherwise come out on the restored output.
  std::fflush(stdout);
  dup2(saved_fd_, 1);
  close(saved_fd_);
  close(file_fd_);
  unlink(path_.c_str());
}

std::string StdoutCapture::text() {
  std::fflush(stdout);
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace zelto_test
