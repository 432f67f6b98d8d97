// The web view's page in headless Chromium (driven by page_check.py over the
// DevTools protocol): it is opened before anything happens, then two clients
// log in, join a channel, exchange messages and an invitation, and each step
// must show in the DOM before the next one is made. Then the page is laid
// out at 390, 768 and 1280 px: nothing may reach past the screen's edge and
// no two cards may overlap. Saves a screenshot at each width.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/loop_harness.h"
#include "web_world.h"

// Runs a page-checking script as a child process and moves a live server session forward in step
// with the lines the script prints. The test writes its DOM conditions to a JSON file, and Driver
// starts the script with stdout on a non-blocking pipe. Both waits poll that pipe inside
// run_until, so the loop keeps running while the browser works. The order is fixed: conditions
// file, spawn, READY, then one action and its SHOWN line at a time, and last the exit status and
// the screenshots.
extern char** environ;

namespace {

using zelto_webtest::WebWorld;

// Tries each name in all directories before the next name, so an earlier name wins even from a
// later directory. Returns an empty string when nothing is executable, which the test takes as a
// reason to skip.
std::string find_program(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const auto& name : names) {
    size_t start = 0;
    // With "/usr/bin:/bin" (13 characters) end is 8, then 13; start then becomes 14 and the loop
    // ends, so the last directory, which has no colon after it, is still tried.
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const std::string p = dirs.substr(start, end - start) + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
      start = end + 1;
    }
  }
  return "";
}

// The driver script as a child whose output is read without blocking the loop.
class Driver {
 public:
  explicit Driver(const std::vector<std::string>& argv) {
    int fds[2];
    // On failure pid_ and fd_ keep their -1, which the destructor and wait_exit both check for.
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions run in the child: its stdout becomes the pipe, while stderr stays the test's
    // own.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    // The pointers borrow argv's strings, which outlive the spawn call; the array must end in a
    // null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so args[0] has to be a path such as find_program returns.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    // The parent's write end must be closed as well: while it stays open, read never reports the
    // end of the output and eof_ would never be set.
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // Non-blocking, so that read_some returns on an empty pipe instead of stalling the loop.
    fd_ = fds[0];
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  // Covers a test that stops early on a failed ASSERT. After wait_exit pid_ is -1, so the child is
  // not waited for twice.
  ~Driver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Runs the loop until a line starting with prefix arrived, or FAILED, or the end.
  bool wait_line(const std::string& prefix, uint32_t timeout_ms) {
    // Output is kept, not consumed, so a line that arrived during an earlier wait still counts.
    bool found = false;
    zelto_test::run_until(
        [&] {
          read_some();
          found = has(prefix);
          return found || has("FAILED") || eof_;
        },
        timeout_ms);
    return found;
  }
  // Returns the script's exit code, or -1 if it never started, was ended by a signal or had
  // already been collected.
  int wait_exit(uint32_t timeout_ms) {
    zelto_test::run_until(
        [&] {
          read_some();
          return eof_;
        },
        timeout_ms);
    if (pid_ <= 0) return -1;
    int status = 0;
    // No end of output in time means the script hangs; the kill keeps waitpid from blocking, and
    // the result is then -1.
    if (!eof_) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return out_; }

 private:
  // Matches only at the start of a line, so the same words in the middle of a message do not
  // count.
  bool has(const std::string& prefix) const {
    return out_.rfind(prefix, 0) == 0 || out_.find("\n" + prefix) != std::string::npos;
  }
  void read_some() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n > 0) {
        out_.append(buf, static_cast<size_t>(n));
        continue;
      }
      // A negative result, as from a pipe that is empty for now, leaves eof_ false and the next
      // poll tries again.
      if (n == 0) eof_ = true;
      return;
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  bool eof_ = false;
  std::string out_;
};

// The text in what goes into the conditions file and is also expected back after "SHOWN ", so it
// must differ between steps.
struct Step {
  const char* what;
  const char* js;
};

TEST(WebViewPage, ShowsClientsChannelAndFlowAsTheyHappen) {
  const char* forced = std::getenv("ZELTO_CHROMIUM");
  const std::string chromium = forced ? forced : find_program({"chromium", "chromium-browser"});
  if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed (apt-get install chromium)";
  const std::string python = find_program({"python3"});
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";

  WebWorld w;
  // The order matters: entries 0 to 5 are waited for by index, each after the action that causes
  // it, and the rest in a loop at the end. In the invitation step, "newest first" means a lower
  // list index, so inv 0 with chan 2 passes.
  const std::vector<Step> steps = {
      {"alice among the clients", "!!document.querySelector('#clients tr[data-account=\"alice\"]')"},
      {"bob among the clients", "!!document.querySelector('#clients tr[data-account=\"bob\"]')"},
      {"hall with alice and bob",
       "(() => { const c = document.querySelector('#channels .channel[data-name=\"hall\"]');"
       " return !!c && !!c.querySelector('.member[data-account=\"alice\"]')"
       " && !!c.querySelector('.member[data-account=\"bob\"]'); })()"},
      {"the channel message",
       "[...document.querySelectorAll('#flow-list li[data-kind=\"channel\"][data-from=\"alice\"]')]"
       ".some(li => li.textContent.includes('hello hall'))"},
      {"the instant message",
       "[...document.querySelectorAll('#flow-list li[data-kind=\"instant\"][data-to=\"alice\"]')]"
       ".some(li => li.textContent.includes('psst'))"},
      {"the invitation, newest first",
       "(() => { const l = [...document.querySelectorAll('#flow-list li')];"
       " const inv = l.findIndex(li => li.dataset.kind === 'invite' && li.dataset.from === 'alice'"
       " && li.dataset.to === 'bob' && li.textContent.includes('call'));"
       " const chan = l.findIndex(li => li.dataset.kind === 'channel');"
       " return inv >= 0 && chan > inv; })()"},
      {"alice's report batches", "!!document.querySelector('#report-clients tr[data-client=\"alice\"]')"},
      {"report senders by account, none unknown",
       "!!document.querySelector('#report-clients tr[data-client=\"bob\"]') &&"
       " ![...document.querySelectorAll('#report-clients tr')].some(tr =>"
       " /^[0-9.]+:[0-9]+$/.test(tr.dataset.client || ''))"},
  };
  // Once the page is live, from what a client sent before.
  const std::vector<Step> first_steps = {
      {"readable report names with the raw name as tooltip",
       "(() => { const l = document.querySelector('#name-list label[title=\"u_login\"]');"
       " return !!l && l.textContent.includes('app calls login'); })()"},
      {"legend entries of the names plot with their raw names",
       "(() => { const r = [...document.querySelectorAll('#plot-names .u-legend .u-series')].slice(1);"
       " return r.length > 0 && r.every(x => /^[a-z_]+$/.test(x.title) && !x.textContent.includes(x.title)); })()"},
      {"the bars of the per-minute plot standing on 0",
       "(() => { const p = document.querySelector('#plot-rate'); return !!p &&"
       " [...p.querySelectorAll('.u-axis')].length > 0 && window.zeltoPlots &&"
       " window.zeltoPlots['plot-rate'].scales.y.min === 0; })()"},
  };
  const std::string expect_path = std::string(ZELTO_WEBVIEW_OUT) + "/page_expect.json";
  {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& s : steps) items.push_back({{"what", s.what}, {"js", s.js}});
    // A client came and went before the page opened: none now, not none yet.
    // Its report batches name the report events and give a login per minute.
    nlohmann::json initial = nlohmann::json::array(
        {{{"what", "no client now, after one left"},
          {"js", "(() => { const e = document.getElementById('clients-empty');"
                 " return !e.hidden && e.textContent.startsWith('No client connected now'); })()"}}});
    for (const auto& s : first_steps) initial.push_back({{"what", s.what}, {"js", s.js}});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script is given its path.
    std::ofstream(expect_path) << nlohmann::json{{"timeout_s", 20},
                                                 {"initial", initial},
                                                 {"items", items},
                                                 {"widths", {390, 768, 1280}}}
                                      .dump(1);
  }
  const std::string shot = std::string(ZELTO_WEBVIEW_OUT) + "/webview-page.png";
  // A leftover from an earlier run could otherwise pass the PNG check at the end.
  std::remove(shot.c_str());
  const std::string url = "http://127.0.0.1:" + std::to_string(w.http_port()) + "/";
  {
    auto& zed = w.login("zed");
    zed->user_logout();
    // Opened any sooner, the page could still list zed as connected.
    ASSERT_TRUE(zelto_test::run_until(
        [&] { return zelto_webtest::http_get(w.http_port(), "/api/clients").json()["total"] == 0; },
        5000));
  }
  // Declared after w and so destroyed before it: the child is gone before the server is.
  Driver driver({python, ZELTO_PAGE_CHECK, chromium, url, shot, expect_path});
  // alice must not log in before this, or she could be in the page's first load instead of
  // arriving as a live change.
  ASSERT_TRUE(driver.wait_line("READY", 60000)) << driver.output();

  auto shown = [&](const char* what) {
    // Longer than the timeout_s of 20 in the conditions file, which leaves room for the script's
    // own FAILED line to arrive.
    return driver.wait_line(std::string("SHOWN ") + what, 25000);
  };
  auto& alice = w.login("alice");
  ASSERT_TRUE(shown(steps[0].what)) << driver.output();
  auto& bob = w.login("bob");
  ASSERT_TRUE(shown(steps[1].what)) << driver.output();
  alice->channels().user_channel_join("hall");
  bob->channels().user_channel_join("hall");
  ASSERT_TRUE(w.wait(alice, "joined hall") && w.wait(bob, "joined hall"));
  ASSERT_TRUE(shown(steps[2].what)) << driver.output();
  alice->messaging().user_send_channel_msg("hall", "hello hall", "m1", 0);
  ASSERT_TRUE(shown(steps[3].what)) << driver.output();
  bob->messaging().user_send_instant_msg("alice", 0, "psst", "m2");
  ASSERT_TRUE(shown(steps[4].what)) << driver.output();
  alice->invitations().user_invite_user("call", "bob", 0);
  ASSERT_TRUE(shown(steps[5].what)) << driver.output();
  // These need no further action, as they rest on the report batches of the clients already logged
  // in.
  for (size_t i = 6; i < steps.size(); ++i) ASSERT_TRUE(shown(steps[i].what)) << driver.output();

  EXPECT_EQ(driver.wait_exit(60000), 0) << driver.output();
  for (const std::string& path :
       {shot, std::string(ZELTO_WEBVIEW_OUT) + "/webview-page-390.png",
        std::string(ZELTO_WEBVIEW_OUT) + "/webview-page-768.png",
        std::string(ZELTO_WEBVIEW_OUT) + "/webview-page-1280.png"}) {
    std::ifstream png(path, std::ios::binary);
    // A PNG file has the letters PNG in bytes 1 to 3 of its signature. The zeroed buffer makes a
    // missing or empty file fail the comparison.
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG") << path;
  }
}

}  // namespace
