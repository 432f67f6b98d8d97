// zelto-cli: a scriptable command-line client over the public zeltosdk API.
// See --help (options.cpp) for the command language and the output format.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api_driver.h"
#include "c_client.h"
#include "callback_printer.h"
#include "options.h"
#include "output.h"
#include "runner.h"
#include "zeltosdk/zeltosdk.h"
#include "zeltosdk/zeltosdk_c.h"
#include "zeltosdk/zeltosdk_win.h"

using namespace zelto_cli;

namespace {

// The write end of the library's standard-output pipe is fd 1 alone: point
// fd 1 elsewhere and the reader sees the end, after passing on what is left.
void drain_library_output(const std::shared_future<void>& done) {
  std::fflush(stdout);
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
  if (done.valid()) done.wait_for(std::chrono::milliseconds(500));
}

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
  std::ifstream script;
  std::istream* input = &std::cin;
  if (!opt.script.empty()) {
    script.open(opt.script);
    if (!script) usage_error("cannot read script " + opt.script);
    input = &script;
  }

  // Standard output carries only the JSON lines. The library writes a few
  // lines of its own to standard output (before a callback is registered,
  // and its TODO markers), so fd 1 becomes a pipe whose lines join the log,
  // time-stamped like onLog's, and the JSON lines keep a private copy of
  // the original.
  std::fflush(stdout);
  int json_fd = ::dup(STDOUT_FILENO);
  FILE* json = json_fd >= 0 ? ::fdopen(json_fd, "w") : nullptr;
  int raw[2] = {-1, -1};
  if (!json || ::pipe(raw) != 0 || ::dup2(raw[1], STDOUT_FILENO) < 0)
    usage_error("cannot set up standard output");
  ::close(raw[1]);

  // Everything below lives until _Exit: the library keeps the callback and
  // its loop thread keeps running.
  static LineWriter out(json);
  static LineWriter log(log_file);
  // The failed-lookup hint names the account service this client uses.
  static LoginTrace trace(opt.account.port ? opt.account.host + ":" +
                                                 std::to_string(opt.account.port)
                                           : LoginTrace::default_account_address());
  static std::promise<void> raw_done;
  std::thread([fd = raw[0]] {
    FILE* in = ::fdopen(fd, "r");
    if (!in) {
      raw_done.set_value();
      return;
    }
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&buf, &cap, in)) > 0) {
      std::string text(buf, static_cast<size_t>(n));
      if (text.back() == '\n') text.pop_back();
      trace.observe(text);
      log.line(wall_clock_text() + "  " + text);
    }
    raw_done.set_value();
  }).detach();
  static LineWriter err(stderr);
  static Board board(out);
  static const std::shared_future<void> raw_end = raw_done.get_future().share();
  board.set_exit_handler([](int status) {
    drain_library_output(raw_end);
    out.seal();
    log.seal();
    err.seal();
    std::fflush(stdout);
    std::_Exit(status);
  });
  Driver* driver = nullptr;
  zeltosdk_client* own = nullptr;
  if (opt.own_client()) {
    static CallbackPrinter callback(board, log, &err, &trace);
    own = new_c_client(opt, &callback);
    if (!own) usage_error("the library refused the endpoint or TLS options");
    driver = new CDriver(own);
  } else if (opt.adapter) {
    zelto_sdk_win::IZeltoAPI* api = getZeltoSDKInstanceWin();
    static AdapterCallbackPrinter callback(board, log, &err, &trace);
    api->callbackSet(&callback);
    std::thread([api] { api->start(); }).detach();
    driver = new AdapterDriver(api);
  } else {
    zelto_sdk::IZeltoAPI* api = getZeltoSDKInstance();
    static CallbackPrinter callback(board, log, &err, &trace);
    api->callbackSet(&callback);
    std::thread([api] { api->start(); }).detach();
    driver = new CoreDriver(api);
  }

  Runner runner(*driver, board, out, RunnerLimits(), &err);
  runner.set_errors(&err);
  runner.set_strict(opt.strict);
  // Both interfaces drive the one process-wide API object.
  if (own)
    runner.set_stats_source(
        [own](zeltosdk_stats* s) { return zeltosdk_client_stats(own, s) == ZELTOSDK_OK; });
  else
    runner.set_stats_source(
        [](zeltosdk_stats* s) { return zeltosdk_instance_stats(s) == ZELTOSDK_OK; });
  int status = runner.run(*input);

  // The loop thread never ends; leave without running destructors under it,
  // but only after every line is out.
  drain_library_output(raw_end);
  out.seal();
  log.seal();
  err.seal();
  std::fflush(stdout);
  std::_Exit(status);
}
