// Where the web view's files are: the page (index.html, app.js, style.css)
// and the plot library (uPlot.iife.min.js, uPlot.min.css).
// Installed, both live under PREFIX/share/zeltosdk/web (the plot library in
// its vendor/), found from the program's own location; in the build tree the
// page comes from the sources and the plot library from ./run deps.
#pragma once

#include <string>
#include <vector>

#include "devserver/devserver_options.h"

namespace zelto_monitor {

struct WebDirs {
  std::string page;    // index.html, app.js, style.css
  std::string vendor;  // uPlot.iife.min.js, uPlot.min.css
};

// The installed page relative to a program at exe_path: EXE_DIR/../share/zeltosdk/web.
std::string installed_web_root(const std::string& exe_path);

// --web-root, else the installed page when it is there, else the build
// tree's; --uplot (the npm package) overrides the plot library's place.
WebDirs find_web_dirs(const zelto_devserver::Options& o, const std::string& exe_path);

// The files of dirs that cannot be read, as full paths (empty: all there).
std::vector<std::string> missing_web_files(const WebDirs& dirs);

// This program's path, "" when the system cannot tell.
std::string this_program_path();

}  // namespace zelto_monitor
