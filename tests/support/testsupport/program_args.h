// A table row for a program's command line: what it is given, the exit status
// it must end with and a text its standard error must hold. Shared by the
// program tests of the development tools; header-only, test thread only.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/child_process.h"

namespace cli_test {

struct ProgramArgsCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* stderr_text;
};

inline void PrintTo(const ProgramArgsCase& k, std::ostream* os) { *os << k.name; }

// The whole file, or "" when it cannot be read.
inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs program with k.args (standard error to a temporary file named after
// tag and the case) and expects k.status within 5 s and k.stderr_text in it.
inline void expect_program_exit(const std::string& program, const std::string& tag,
                                const ProgramArgsCase& k) {
  const std::string err = ::testing::TempDir() + tag + "_args_" + k.name + ".err";
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), k.args.begin(), k.args.end());
  ChildProcess child(argv, err);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait_exit(5000), k.status);
  const std::string text = read_text_file(err);
  EXPECT_NE(text.find(k.stderr_text), std::string::npos) << text;
}

}  // namespace cli_test
