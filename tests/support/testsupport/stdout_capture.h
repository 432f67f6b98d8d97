// Redirects the process's standard output (fd 1) into a temporary file while
// alive, so tests can read exactly what the library wrote there.
#pragma once

#include <string>

namespace zelto_test {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  // Everything written to standard output since construction.
  std::string text();

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
  std::string path_;
};

}  // namespace zelto_test
