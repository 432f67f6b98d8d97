// Finds the web view's page and plot library: installed beside the program, or in
// the source and dependency trees of a build.
#include "devserver/monitor/web_assets.h"

#include <uv.h>

#include <fstream>

namespace zelto_monitor {

namespace {
bool readable(const std::string& path) { return static_cast<bool>(std::ifstream(path)); }

// "/opt/bin/tool" gives "/opt/bin", "/tool" gives "/", and a bare "tool" gives ".", so the result
// is never empty for such paths.
std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

std::string installed_web_root(const std::string& exe_path) {
  return parent_of(exe_path) + "/../share/zeltosdk/web";
}

WebDirs find_web_dirs(const zelto_devserver::Options& o, const std::string& exe_path) {
  WebDirs d;
  std::string root = o.web_root;
  // Only a guessed root is probed. A root given in the options is taken as it is, so a wrong one
  // shows up in missing_web_files() instead of falling back to another place.
  if (root.empty() && !exe_path.empty()) {
    const std::string installed = installed_web_root(exe_path);
    if (readable(installed + "/index.html")) root = installed;
  }
  if (!root.empty()) {
    d.page = root;
    d.vendor = root + "/vendor";
  } else {
    d.page = ZELTO_WEB_ASSETS;
    d.vendor = std::string(ZELTO_UPLOT_DIR) + "/dist";
  }
  // Comes last so that it wins over either vendor directory chosen above, while the page's
  // directory stays as it was.
  if (!o.uplot_dir.empty()) d.vendor = o.uplot_dir + "/dist";
  return d;
}

std::vector<std::string> missing_web_files(const WebDirs& dirs) {
  std::vector<std::string> missing;
  for (const char* f : {"index.html", "app.js", "style.css"})
    if (!readable(dirs.page + "/" + f)) missing.push_back(dirs.page + "/" + f);
  for (const char* f : {"uPlot.iife.min.js", "uPlot.min.css"})
    if (!readable(dirs.vendor + "/" + f)) missing.push_back(dirs.vendor + "/" + f);
  return missing;
}

std::string this_program_path() {
  char buf[4096];
  size_t size = sizeof(buf);
  // size goes in as the buffer's capacity and comes back as the path's length, which is why the
  // string is built from both.
  if (uv_exepath(buf, &size) != 0) return "";
  return std::string(buf, size);
}

}  // namespace zelto_monitor
