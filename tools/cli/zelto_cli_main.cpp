// zelto-cli: a scriptable command-line client over the public zeltosdk API.
// See --help (options.cpp) for the command language and the output format.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api_driver.h"
#include "callback_printer.h"
#include "options.h"
#include "output.h"
#include "runner.h"
#include "zeltosdk/zeltosdk.h"
#include "zeltosdk/zeltosdk_win.h"

using namespace zelto_cli;

namespace {

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "zelto-cli: %s (see --help)\n", why.c_str());
  std::exit(kExitUsage);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!opt.error.empty()) usage_error(opt.error);
  if (opt.help) {
    std::fputs(help_text().c_str(), stdout);
    return kExitOk;
  }
  if (opt.version) {
    std::fputs(version_text().c_str(), stdout);
    return kExitOk;
  }

  // The library's log: to --log FILE, to standard error with -v, else nowhere.
  FILE* log_file = nullptr;
  if (!opt.log.empty()) {
    log_file = std::fopen(opt.log.c_str(), "w");
    if (!log_file) usage_error("cannot open log file " + opt.log);
  } else if (opt.verbose) {
    log_file = stderr;
  }
  FILE* raw_sink = log_file ? log_file : std::fopen("/dev/null", "w");
  if (!raw_sink) usage_error("cannot open /dev/null");
  std::ifstream script;
  std::istream* input = &std::cin;
  if (!opt.script.empty()) {
    script.open(opt.script);
    if (!script) usage_error("cannot read script " + opt.script);
    input = &script;
  }

  // Standard output carries only the JSON lines. The library writes a few
  // lines of its own to standard output (before a callback is registered,
  // and its TODO markers), so fd 1 is pointed at the log and the JSON lines
  // keep a private copy of the original.
  std::fflush(stdout);
  int json_fd = ::dup(STDOUT_FILENO);
  FILE* json = json_fd >= 0 ? ::fdopen(json_fd, "w") : nullptr;
  if (!json || ::dup2(::fileno(raw_sink), STDOUT_FILENO) < 0)
    usage_error("cannot set up standard output");

  // Everything below lives until _Exit: the library keeps the callback and
  // its loop thread keeps running.
  static LineWriter out(json);
  static LineWriter log(log_file);
  static LineWriter err(stderr);
  static Board board(out);
  board.set_exit_handler([](int status) {
    out.seal();
    log.seal();
    err.seal();
    std::fflush(stdout);
    std::_Exit(status);
  });
  Driver* driver = nullptr;
  if (opt.adapter) {
    zelto_sdk_win::IZeltoAPI* api = getZeltoSDKInstanceWin();
    static AdapterCallbackPrinter callback(board, log, &err);
    api->callbackSet(&callback);
    std::thread([api] { api->start(); }).detach();
    driver = new AdapterDriver(api);
  } else {
    zelto_sdk::IZeltoAPI* api = getZeltoSDKInstance();
    static CallbackPrinter callback(board, log, &err);
    api->callbackSet(&callback);
    std::thread([api] { api->start(); }).detach();
    driver = new CoreDriver(api);
  }

  Runner runner(*driver, board, out, RunnerLimits(), &err);
  int status = runner.run(*input);

  // The loop thread never ends; leave without running destructors under it,
  // but only after every line is out.
  out.seal();
  log.seal();
  err.seal();
  std::fflush(stdout);
  std::_Exit(status);
}
