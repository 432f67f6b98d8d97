#!/usr/bin/env bash
# newcomer.sh [--fresh-clone] BUILD_DIR SCRATCH_DIR
# A newcomer's first hour: install the build into a private prefix, build the
# application in newcomer/ against it with pkg-config (strict warnings), and
# let it talk to a second client (zelto-cli) through the installed
# zelto-devserver on the default addresses (127.0.0.2:80 needs root).
# --fresh-clone first clones this repository's committed tree into SCRATCH_DIR
# and runs ./run demo there, then uses that clone's build (BUILD_DIR is ignored).
set -uo pipefail

fresh=0
if [ "${1:-}" = "--fresh-clone" ]; then fresh=1; shift; fi
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: newcomer.sh [--fresh-clone] BUILD_DIR SCRATCH_DIR}
scratch=${2:?usage: newcomer.sh [--fresh-clone] BUILD_DIR SCRATCH_DIR}
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)

fail() { echo "newcomer: $*" >&2; exit 1; }
step() { echo "newcomer: $*"; }

if [ "$(id -u)" -ne 0 ]; then
  step "skipped: the default account address 127.0.0.2:80 needs root"
  exit 77
fi

if [ $fresh -eq 1 ]; then
  rm -rf "$scratch/clone"
  step "cloning $src into $scratch/clone and running ./run demo"
  git clone -q "$src" "$scratch/clone" || fail "git clone failed"
  (cd "$scratch/clone" && ./run demo) >"$scratch/demo.out" 2>&1 || {
    cat "$scratch/demo.out" >&2; fail "./run demo failed in a fresh clone"; }
  build=$scratch/clone/build/normal
fi
build=$(cd "$build" && pwd)
prefix=$scratch/prefix
rm -rf "$prefix" "$scratch/app"
mkdir -p "$scratch/app"

step "installing into $prefix"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
pc=$(find "$prefix" -name zeltosdk.pc -print -quit)
[ -n "$pc" ] || fail "zeltosdk.pc not installed"

step "building newcomer_app with pkg-config and -Wall -Wextra -Wnon-virtual-dtor -Woverloaded-virtual -Werror"
PKG_CONFIG_PATH=$(dirname "$pc") make -s -C "$src/tools/demo/newcomer" OUT="$scratch/app" \
  >"$scratch/app/build.log" 2>&1 || { cat "$scratch/app/build.log" >&2; fail "the build failed"; }

# The README's own first application must build as it stands.
awk '/^## The API at a glance/ { api = 1 } api && /^```cpp$/ { on = 1; next }
     on && /^```$/ { exit } on { print }' "$src/README.md" >"$scratch/app/readme_app.cpp"
[ -s "$scratch/app/readme_app.cpp" ] || fail "no C++ example found in the README's API section"
c++ -std=c++17 -Wall -Wextra -Wnon-virtual-dtor -Woverloaded-virtual -Werror -o "$scratch/app/readme_app" \
  "$scratch/app/readme_app.cpp" $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs zeltosdk) \
  -pthread >"$scratch/app/readme_build.log" 2>&1 || {
  cat "$scratch/app/readme_build.log" >&2; fail "the README's example does not build"; }

# A login the library refuses at once (an account longer than a wire string
# carries; nothing reaches the network) prints the code's text once.
long_account=$(head -c 70000 /dev/zero | tr '\0' a)
timeout 20 "$scratch/app/newcomer_app" "$long_account" >"$scratch/app/failed_login.out" 2>&1 &&
  fail "newcomer_app's refused login exited 0"
want="login failed: the account was not resolved or no link server answered in time (code 201)"
grep -qxF "$want" "$scratch/app/failed_login.out" || {
  cat "$scratch/app/failed_login.out" >&2; fail "newcomer_app's failed login did not print '$want'"; }

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
}
trap cleanup EXIT

# wait_for FILE TEXT SECONDS
wait_for() {
  local i
  for i in $(seq $(($3 * 10))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

"$prefix/bin/zelto-devserver" >"$scratch/devserver.out" 2>&1 &
pids+=($!)
wait_for "$scratch/devserver.out" "zelto-devserver ready" 10 || {
  cat "$scratch/devserver.out" >&2; fail "zelto-devserver did not come up on the default addresses"; }

# The second client: in the lobby first, answers the newcomer's message.
cat >"$scratch/bob.txt" <<'SCRIPT'
exitOn onLoginFailed|onChannelJoinFailed 5
login demo bob "" 0 bob-phone
wait onLoginSuccess
channelJoin lobby
wait onChannelJoined
wait onMessageChannelReceive 30000
messageChannelSend lobby "welcome, newcomer" b1
wait onMessageSent
SCRIPT
"$prefix/bin/zelto-cli" --script "$scratch/bob.txt" >"$scratch/bob.out" 2>"$scratch/bob.err" &
bob=$!
pids+=($bob)
wait_for "$scratch/devserver.out" "join     bob" 10 || {
  cat "$scratch/bob.out" "$scratch/bob.err" "$scratch/devserver.out" >&2; fail "bob never joined"; }

step "running newcomer_app against the installed zelto-devserver"
timeout 60 "$scratch/app/newcomer_app" alice >"$scratch/app/run.out" 2>"$scratch/app/run.err" || {
  cat "$scratch/app/run.out" "$scratch/app/run.err" "$scratch/devserver.out" >&2
  fail "newcomer_app did not finish its session"; }
wait "$bob" || { cat "$scratch/bob.out" "$scratch/bob.err" >&2; fail "bob's script failed"; }

for want in "logged in, uid" "joined lobby" "handed n1 to the link" \
            "bob in lobby: welcome, newcomer" "logged out, 101"; do
  grep -qF "$want" "$scratch/app/run.out" || {
    cat "$scratch/app/run.out" >&2; fail "newcomer_app never printed '$want'"; }
done
grep -qF '"msg":"hello from alice"' "$scratch/bob.out" || {
  cat "$scratch/bob.out" >&2; fail "bob never received the newcomer's message"; }
step "ok: built from the README against the installed package and talked to a second client"
