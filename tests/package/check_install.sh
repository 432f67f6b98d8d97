#!/usr/bin/env bash
# check_install.sh BUILD_DIR SCRATCH_DIR
# Installs BUILD_DIR into SCRATCH_DIR/prefix, checks what landed there, then
# builds the example consumers against it twice (find_package and pkg-config),
# runs each binary's --check smoke test (the C and C++17 consumers of the C
# interface print its version and a code's text), runs those two against the
# installed development server on ephemeral ports, checks the installed tools, runs the
# installed web view from a moved copy of the prefix with the source and build
# trees out of reach (a private mount namespace when root), and runs one
# example session against the installed development server (skipped
# when ZELTO_DEFAULT_ADDRESSES_BUSY names default addresses in use).
set -euo pipefail
build=$(cd "${1:?usage: check_install.sh BUILD_DIR SCRATCH_DIR}" && pwd)
mkdir -p "${2:?usage: check_install.sh BUILD_DIR SCRATCH_DIR}"
scratch=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$scratch/prefix

fail() { echo "check_install: $*" >&2; exit 1; }
step() { echo "check_install: $*"; }

rm -rf "$prefix" "$scratch/find_package" "$scratch/pkg-config"
step "installing $build into $prefix"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" || {
  cat "$scratch/install.log" >&2; fail "cmake --install failed"; }

pc=$(find "$prefix" -name zeltosdk.pc -print -quit)
[ -n "$pc" ] || fail "zeltosdk.pc not installed"
libdir=$(cd "$(dirname "$pc")/.." && pwd)
headers="zeltosdk.h zeltosdk_win.h zeltosdk_codes.h zeltosdk_version.h export.h zeltosdk_c.h"
for h in $headers client.hpp; do f=include/zeltosdk/$h
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
for f in libzeltosdk.so cmake/zeltosdk/zeltosdkConfig.cmake \
         cmake/zeltosdk/zeltosdkConfigVersion.cmake cmake/zeltosdk/zeltosdkTargets.cmake; do
  [ -e "$libdir/$f" ] || fail "$libdir/$f not installed"
done
# Versioned soname: the development link points at the soname link, which
# points at the fully versioned file.
soname=$(objdump -p "$libdir/libzeltosdk.so" | awk '$1 == "SONAME" { print $2 }')
[[ "$soname" =~ ^libzeltosdk\.so\.[0-9]+\.[0-9]+$ ]] || fail "unexpected soname '$soname'"
[ -L "$libdir/libzeltosdk.so" ] && [ -L "$libdir/$soname" ] || fail "soname links missing"
real=$(readlink -f "$libdir/libzeltosdk.so")
[[ "$(basename "$real")" == "$soname".* ]] || fail "libzeltosdk.so resolves to $real"
"$src/tests/package/check_exports.sh" "$real" "$prefix/include/zeltosdk/zeltosdk_c.h" >/dev/null
version=$(sed -n 's/^#define ZELTOSDK_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/include/zeltosdk/zeltosdk_version.h")
[ -n "$version" ] || fail "no ZELTOSDK_VERSION_STRING in the installed zeltosdk_version.h"

# A consumer's strict warnings must stay quiet on our headers, reached with a
# plain -I (as pkg-config gives it), not as system headers.
# -Woverloaded-virtual is what reports a callback that hides its slot.
strict="-Wall -Wextra -Wnon-virtual-dtor -Woverloaded-virtual -Werror"
# Every header must compile on its own in the installed tree.
for h in $headers; do
  echo "#include <zeltosdk/$h>" | c++ -std=c++11 $strict -fsyntax-only \
    -I"$prefix/include" -x c++ - || fail "installed header $h does not compile alone"
done
# The C interface is plain C, the wrapper C++17.
cstrict="-Wall -Wextra -Wpedantic -Werror"
for std in c99 c11; do
  echo "#include <zeltosdk/zeltosdk_c.h>" | cc -std=$std $cstrict -fsyntax-only \
    -I"$prefix/include" -x c - || fail "installed zeltosdk_c.h does not compile as $std"
done
echo "#include <zeltosdk/client.hpp>" | c++ -std=c++17 $strict -Wpedantic -fsyntax-only \
  -I"$prefix/include" -x c++ - || fail "installed client.hpp does not compile alone as C++17"
# A callback declared without override and with another parameter type is
# never called; these flags must refuse it, in both interfaces.
# refuses_hidden HEADER NAMESPACE DECLARATION
refuses_hidden() {
  if printf '#include <zeltosdk/%s>\n#include <string>\nstruct App final : %s::ICallBack {\n  void %s {}\n};\n' \
      "$1" "$2" "$3" | c++ -std=c++11 $strict -fsyntax-only -I"$prefix/include" -x c++ - \
      >"$scratch/hidden.log" 2>&1; then
    fail "a callback that hides its slot ($2 $3) compiled with $strict"
  fi
  grep -q "overloaded-virtual" "$scratch/hidden.log" || {
    cat "$scratch/hidden.log" >&2; fail "the hidden callback ($2 $3) was refused for another reason"; }
}
refuses_hidden zeltosdk.h zelto_sdk "onChannelJoined(const std::string&)"
refuses_hidden zeltosdk.h zelto_sdk "onLoginFailed(int)"
refuses_hidden zeltosdk_win.h zelto_sdk_win "onLogout(int)"

# loads_installed BINARY: it loads the installed library (not the build tree's).
loads_installed() {
  local loaded
  loaded=$(ldd "$1" | awk -v so="$soname" '$1 == so { print $3 }')
  [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$real" ] || {
    ldd "$1" >&2; fail "$1 does not load $real"; }
}
# smoke BINARY: runs, and loads the installed library.
smoke() {
  local bin=$1
  loads_installed "$bin"
  "$bin" --check >"$bin.out" || { cat "$bin.out" >&2; fail "$bin --check failed"; }
  grep -q "zeltosdk loaded: ok" "$bin.out" || fail "$bin --check printed no confirmation"
}
# smoke_c_api BINARY: a consumer of the C interface loads the installed
# library, and zeltosdk_version and zeltosdk_strerror answer through it.
smoke_c_api() {
  local bin=$1
  loads_installed "$bin"
  "$bin" --check >"$bin.out" || { cat "$bin.out" >&2; fail "$bin --check failed"; }
  grep -qE "^zeltosdk $version loaded: ok; code 90[0-9]: " "$bin.out" || {
    cat "$bin.out" >&2; fail "$bin --check did not print version $version and a code's text"; }
  if grep -q "unknown code" "$bin.out"; then fail "$bin: zeltosdk_strerror does not know its code"; fi
}

step "building the example with find_package"
# Only -Werror from here: the warnings are the example's own CMake flags.
cmake -S "$src/examples" -B "$scratch/find_package" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-Werror" -DCMAKE_C_FLAGS="-Werror" \
  >"$scratch/find_package.log" 2>&1 || {
  cat "$scratch/find_package.log" >&2; fail "configuring the example failed"; }
cmake --build "$scratch/find_package" --verbose >>"$scratch/find_package.log" 2>&1 || {
  cat "$scratch/find_package.log" >&2; fail "building the example failed"; }
for flag in $strict; do
  grep -q -- " $flag\b" "$scratch/find_package.log" || {
    cat "$scratch/find_package.log" >&2; fail "the example's CMake build lacks $flag"; }
done
# The C consumer as C11 with the strict flags.
c_line=$(grep -E ' -c [^ ]*embed_own_thread\.c' "$scratch/find_package.log" || true)
for flag in -std=c11 -Wall -Wextra -Werror; do
  grep -q -- " $flag\b" <<<"$c_line" || {
    cat "$scratch/find_package.log" >&2; fail "the C example's CMake build lacks $flag"; }
done
smoke "$scratch/find_package/zelto_example"
smoke_c_api "$scratch/find_package/embed_own_thread"
smoke_c_api "$scratch/find_package/embed_attached_loop"

# A login the library refuses at once (an account longer than a wire string
# carries: no network involved) prints the code's text once, not prefixed again.
long_account=$(head -c 70000 /dev/zero | tr '\0' a)
if "$scratch/find_package/zelto_example" "$long_account" >"$scratch/failed_login.out" 2>&1; then
  fail "the example's refused login exited 0"
fi
want="login failed: the account was not resolved or no link server answered in time (code 201)"
grep -qxF "$want" "$scratch/failed_login.out" || {
  cat "$scratch/failed_login.out" >&2; fail "the example's failed login did not print '$want'"; }

# The version file refuses an incompatible request.
mkdir -p "$scratch/find_package_v2"
cat >"$scratch/find_package_v2/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(v LANGUAGES NONE)
find_package(zeltosdk 1.0 QUIET)
if(zeltosdk_FOUND)
  message(FATAL_ERROR "zeltosdk 1.0 accepted")
endif()
CMAKE
cmake -S "$scratch/find_package_v2" -B "$scratch/find_package_v2/build" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1 || fail "the version file accepted 1.0"

step "building the example with pkg-config"
mkdir -p "$scratch/pkg-config"
PKG_CONFIG_PATH="$(dirname "$pc")" make -s -C "$src/examples" OUT="$scratch/pkg-config" CXXFLAGS="$strict" \
  CFLAGS="-Wall -Wextra -Werror" >"$scratch/pkg-config.log" 2>&1 || {
  cat "$scratch/pkg-config.log" >&2; fail "pkg-config build failed"; }
smoke "$scratch/pkg-config/zelto_example"
smoke_c_api "$scratch/pkg-config/embed_own_thread"
smoke_c_api "$scratch/pkg-config/embed_attached_loop"

# The installed tools find the installed library through their own rpath.
for tool in zelto-cli zelto-devserver; do
  [ -x "$prefix/bin/$tool" ] || fail "$tool not installed"
  "$prefix/bin/$tool" --help >/dev/null || fail "installed $tool --help failed"
done
loaded=$(ldd "$prefix/bin/zelto-cli" | awk -v so="$soname" '$1 == so { print $3 }')
[ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$real" ] || {
  ldd "$prefix/bin/zelto-cli" >&2; fail "installed zelto-cli does not load $real"; }

# The Python package, where the install put it, loads the installed library
# (through the relative path the install wrote, not the environment).
step "importing the installed Python package"
pydir=$prefix/lib/python3/dist-packages
[ -f "$pydir/zeltosdk/__init__.py" ] && [ -f "$pydir/zeltosdk/py.typed" ] || \
  fail "the Python package is not installed in $pydir"
py_out=$(cd "$scratch" && env -u ZELTOSDK_LIBRARY PYTHONPATH="$pydir" python3 -m zeltosdk --library --version) || \
  fail "python3 -m zeltosdk failed against the installed library"
py_lib=$(sed -n 1p <<<"$py_out")
[ "$(readlink -f "$py_lib")" = "$real" ] || fail "the installed Python package loaded $py_lib, not $real"
[ "$(sed -n 2p <<<"$py_out")" = "zeltosdk $version" ] || fail "python3 -m zeltosdk printed: $py_out"
step "python3 -m zeltosdk --version: $(sed -n 2p <<<"$py_out")"

# The embedding examples log in, send and stop against the installed
# development server on ephemeral loopback ports (named through ZELTO_LINK,
# ZELTO_ACCOUNT and ZELTO_REPORT).
step "running the embedding examples against the installed zelto-devserver on ephemeral ports"
"$prefix/bin/zelto-devserver" --link 127.0.0.1:0 --account 127.0.0.1:0 --report 127.0.0.1:0 \
  >"$scratch/embed_devserver.out" 2>&1 &
embed_pid=$!
stop_embed_devserver() {
  kill -TERM "$embed_pid" 2>/dev/null || true
  wait "$embed_pid" 2>/dev/null || true
}
trap stop_embed_devserver EXIT
for _ in $(seq 100); do
  grep -q "zelto-devserver ready" "$scratch/embed_devserver.out" && break
  kill -0 "$embed_pid" 2>/dev/null || break
  sleep 0.1
done
ready=$(grep "zelto-devserver ready" "$scratch/embed_devserver.out" || true)
[ -n "$ready" ] || { cat "$scratch/embed_devserver.out" >&2; fail "zelto-devserver did not come up"; }
address_of() { sed -n "s/.*$1 \(127\.0\.0\.1:[0-9]*\).*/\1/p" <<<"$ready"; }
for example in embed_own_thread embed_attached_loop; do
  ZELTO_LINK=$(address_of "link server") ZELTO_ACCOUNT=$(address_of "account service") \
  ZELTO_REPORT=$(address_of "report server") \
    timeout 60 "$scratch/find_package/$example" "pkg-$example" >"$scratch/$example.out" 2>&1 || {
    cat "$scratch/$example.out" "$scratch/embed_devserver.out" >&2; fail "$example did not finish its session"; }
  for want in "logged in, uid" " sent" "stopped: ok (0)"; do
    grep -qF "$want" "$scratch/$example.out" || {
      cat "$scratch/$example.out" >&2; fail "$example never printed '$want'"; }
  done
done
grep -q "loop closed: 0" "$scratch/embed_attached_loop.out" || {
  cat "$scratch/embed_attached_loop.out" >&2; fail "embed_attached_loop's loop did not close cleanly"; }
stop_embed_devserver
trap - EXIT
for example in embed_own_thread embed_attached_loop; do
  grep -qF "app msg  pkg-$example: \"hello from $example\"" "$scratch/embed_devserver.out" || {
    cat "$scratch/embed_devserver.out" >&2; fail "the development server never saw $example's message"; }
done

# The web view's page and plot library install with the program, and a copy
# of the prefix moved elsewhere serves them on its own.
web=$prefix/share/zeltosdk/web
for f in index.html app.js style.css vendor/uPlot.iife.min.js vendor/uPlot.min.css; do
  [ -s "$web/$f" ] || fail "share/zeltosdk/web/$f not installed (./run deps fetches the plot library)"
done
moved=$(mktemp -d /tmp/zelto_moved_prefix.XXXXXX)
cleanup_moved() { rm -rf "$moved"; }
trap cleanup_moved EXIT
cp -a "$prefix/." "$moved/"
# serve_and_fetch: starts the moved zelto-devserver on ephemeral loopback
# ports, fetches /, the page's script and the plot library, compares them
# with the moved copy's files, and stops it.
cat >"$moved/serve_and_fetch.sh" <<'SH'
#!/usr/bin/env bash
set -euo pipefail
moved=$1
out=$moved/devserver_web.out
"$moved/bin/zelto-devserver" --link 127.0.0.1:0 --account 127.0.0.1:0 --report 127.0.0.1:0 \
  --http 127.0.0.1:0 >"$out" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q "web view: http://" "$out" && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
url=$(sed -n 's|.*web view: \(http://[0-9.:]*/\).*|\1|p' "$out" | head -n 1)
[ -n "$url" ] || { cat "$out" >&2; echo "no web view address" >&2; exit 1; }
if grep -q "is missing" "$out"; then cat "$out" >&2; echo "start-up named missing files" >&2; exit 1; fi
python3 - "$url" "$moved/share/zeltosdk/web" <<'PY'
import sys, urllib.request
url, web = sys.argv[1], sys.argv[2]
for path, local in [("", "index.html"), ("app.js", "app.js"),
                    ("vendor/uPlot.iife.min.js", "vendor/uPlot.iife.min.js")]:
    with urllib.request.urlopen(url + path, timeout=10) as r:
        body = r.read()
    want = open(web + "/" + local, "rb").read()
    if r.status != 200 or body != want:
        sys.exit("GET /%s: status %d, %d bytes, want the installed %s (%d bytes)"
                 % (path, r.status, len(body), local, len(want)))
print("fetched /, /app.js and /vendor/uPlot.iife.min.js from the moved copy")
PY
SH
chmod +x "$moved/serve_and_fetch.sh"
step "running the installed web view from $moved"
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  # The trees the program could have learnt paths from are hidden: empty
  # file systems mounted over them, deepest first, in a private namespace.
  timeout 60 unshare --mount --propagation private bash -c '
    for d in "$@"; do [ -d "$d" ] && mount -t tmpfs none "$d"; done
    [ ! -e "'"$src"'/CMakeLists.txt" ] || { echo "the source tree is still visible" >&2; exit 1; }
    exec "'"$moved"'/serve_and_fetch.sh" "'"$moved"'"' _ "$prefix" "$build" "$src" \
    || { cat "$moved/devserver_web.out" >&2 || true; fail "the moved web view did not serve its files"; }
else
  step "the source tree stays reachable (no root for a private mount namespace)"
  timeout 60 "$moved/serve_and_fetch.sh" "$moved" \
    || { cat "$moved/devserver_web.out" >&2 || true; fail "the moved web view did not serve its files"; }
fi
cleanup_moved
trap - EXIT

# The example really logs in and sends its message, against the installed
# development server on the default addresses (port 80 needs root).
if [ "$(id -u)" -ne 0 ]; then
  step "skipping the example session: the default account address 127.0.0.2:80 needs root"
  step "ok: installed package builds and loads both ways"
  exit 0
fi
# ./run test found the default addresses taken (a development server left running).
if [ -n "${ZELTO_DEFAULT_ADDRESSES_BUSY:-}" ]; then
  step "skipping the example session: in use: $ZELTO_DEFAULT_ADDRESSES_BUSY"
  step "ok: installed package builds and loads both ways"
  exit 0
fi
step "running the example against the installed zelto-devserver"
"$prefix/bin/zelto-devserver" >"$scratch/devserver.out" 2>&1 &
devserver_pid=$!
stop_devserver() {
  kill -TERM "$devserver_pid" 2>/dev/null || true
  wait "$devserver_pid" 2>/dev/null || true
}
trap stop_devserver EXIT
for _ in $(seq 100); do
  grep -q "zelto-devserver ready" "$scratch/devserver.out" && break
  kill -0 "$devserver_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "zelto-devserver ready" "$scratch/devserver.out" || {
  cat "$scratch/devserver.out" >&2; fail "zelto-devserver did not come up on the default addresses"; }
timeout 60 "$scratch/find_package/zelto_example" packager >"$scratch/example.out" 2>&1 || {
  cat "$scratch/example.out" "$scratch/devserver.out" >&2; fail "the example did not finish its session"; }
for want in "logged in, uid" "message example-1 sent" "logged out, code 101"; do
  grep -q "$want" "$scratch/example.out" || {
    cat "$scratch/example.out" >&2; fail "the example never printed '$want'"; }
done
stop_devserver
trap - EXIT
grep -q 'app msg  packager: "hello from the zeltosdk example"' "$scratch/devserver.out" || {
  cat "$scratch/devserver.out" >&2; fail "the development server never saw the example's message"; }

step "ok: installed package builds and loads both ways; the example logs in and sends"
