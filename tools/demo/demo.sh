#!/usr/bin/env bash
# demo.sh BUILD_DIR: two zelto-cli clients, alice and bob, talk through a
# zelto-devserver on the default addresses. Prints a transcript and exits 0
# only if every expected callback arrived. Needs root (or the capability) for
# the account service on 127.0.0.2:80.
set -uo pipefail

build=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
cli=$build/tools/cli/zelto-cli
devserver=$build/tools/devserver/zelto-devserver
for bin in "$cli" "$devserver"; do
  [ -x "$bin" ] || { echo "demo: $bin not built" >&2; exit 2; }
done

timeout_s=${ZELTO_DEMO_TIMEOUT:-10}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelto-demo.XXXXXX")
pids=()
failed=0
checks=0

if [ -t 1 ]; then
  bold=$'\e[1m'; dim=$'\e[2m'; red=$'\e[31m'; green=$'\e[32m'; off=$'\e[0m'
else
  bold=""; dim=""; red=""; green=""; off=""
fi

# On every way out (success, failure, Ctrl-C, kill): stop what was started and
# remove the scratch directory; a failure has printed what it holds already.
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'failed=1; exit 130' INT
trap 'failed=1; exit 143' TERM HUP

# One JSON line as "name key=value ...".
readable() {
  sed -E -e 's/^\{"cb":"([A-Za-z]+)",?/\1  /' -e 's/^\{"cli":/cli:/' \
         -e 's/,"([A-Za-z]+)":/  \1=/g' -e 's/^([A-Za-z]+  )"([A-Za-z]+)":/\1\2=/' -e 's/\}$//'
}

fail() {
  failed=1
  echo "${red}FAILED:${off} $*"
  for who in alice bob; do
    [ -f "$work/$who.out" ] || continue
    echo "--- everything $who printed:"; cat "$work/$who.out"
    echo "--- last log lines of $who:"; tail -n 15 "$work/$who.log" 2>/dev/null
  done
  echo "--- development server:"; cat "$work/devserver.out"
  exit 1
}

say() { echo; echo "${bold}== $*${off}"; }

# start_client NAME [cli options]: the client reads commands from a FIFO.
start_client() {
  local name=$1; shift
  mkfifo "$work/$name.in"
  "$cli" "$@" --log "$work/$name.log" <"$work/$name.in" >"$work/$name.out" 2>&1 &
  pids+=($!)
  eval "${name}_pid=$!"
  # Read-write, so the open never blocks on a client that died before reading.
  exec {fd}<>"$work/$name.in"
  eval "${name}_fd=$fd"
  : >"$work/$name.taken"
}

# send NAME COMMAND...: one command line to the client.
send() {
  local name=$1; shift
  local fd; eval "fd=\$${name}_fd"
  printf '%-6s %s\n' "$name" "> $*"
  echo "$*" >&"$fd"
}

# expect NAME CALLBACK [TEXT...]: waits for the next CALLBACK line the client
# printed that no earlier expect took; every TEXT must appear in it. Leaves
# the line in $got.
expect() {
  local name=$1 cb=$2; shift 2
  local n; n=$(grep -c "^$cb\$" "$work/$name.taken")
  local deadline=$((SECONDS + timeout_s)) line=""
  while :; do
    line=$(grep -F "{\"cb\":\"$cb\"" "$work/$name.out" | sed -n "$((n + 1))p")
    [ -n "$line" ] && break
    [ "$SECONDS" -ge "$deadline" ] && fail "$name never got $cb within ${timeout_s}s"
    sleep 0.05
  done
  echo "$cb" >>"$work/$name.taken"
  checks=$((checks + 1))
  printf '%-6s %s\n' "$name" "${dim}<${off} $(echo "$line" | readable)"
  local text
  for text in "$@"; do
    case "$line" in *"$text"*) ;; *) fail "$name's $cb lacks $text: $line" ;; esac
  done
  got=$line
}

# json_number LINE KEY
json_number() { echo "$1" | sed -nE "s/.*\"$2\":([0-9]+).*/\1/p"; }

say "starting the development server (link 127.0.0.1:8181, accounts 127.0.0.2:80, reports 127.0.0.1:8000, web view 127.0.0.1:8090)"
"$devserver" --http >"$work/devserver.out" 2>&1 &
pids+=($!)
dev_pid=$!
deadline=$((SECONDS + timeout_s))
until grep -q "zelto-devserver web view" "$work/devserver.out"; do
  if ! kill -0 "$dev_pid" 2>/dev/null; then
    # Its advice names a placeholder path; give the real one.
    real_devserver=$(readlink -f "$devserver")
    sed "s#/path/to/zelto-devserver#$real_devserver#g" "$work/devserver.out" >&2
    if grep -q "CAP_NET_BIND_SERVICE" "$work/devserver.out"; then
      echo "demo: as $(id -un), run it as root, or grant the development server the capability once:" >&2
      echo "  sudo setcap cap_net_bind_service=+ep $real_devserver" >&2
    fi
    failed=1
    exit 1
  fi
  [ "$SECONDS" -ge "$deadline" ] && fail "the development server did not come up"
  sleep 0.05
done
echo "ready"
grep "web view" "$work/devserver.out"

say "alice uses the core interface, bob the adapter interface (--adapter)"
start_client alice
start_client bob --adapter

say "both log in (uids come from the account service)"
send alice login demo alice '""' 0 alice-laptop
expect alice onLoginSuccess
alice_uid=$(json_number "$got" uid)
send bob login demo bob '""' 0 bob-phone
expect bob onLoginSuccess
bob_uid=$(json_number "$got" uid)
[ -n "$alice_uid" ] && [ -n "$bob_uid" ] && [ "$alice_uid" != "$bob_uid" ] ||
  fail "expected two different uids, got '$alice_uid' and '$bob_uid'"

say "both join demo-room and see each other in the member list"
send alice channelJoin demo-room
expect alice onChannelJoined '"channelID":"demo-room"'
expect alice onChannelUserJoined '"account":"alice"'
expect alice onChannelUserList '"n":1' '"accounts":["alice"]'
send bob channelJoin demo-room
expect bob onChannelJoined '"channelID":"demo-room"'
expect bob onChannelUserJoined '"account":"bob"'
expect bob onChannelUserList '"n":2' "\"accounts\":[\"alice\",\"bob\"]" "\"uids\":[$alice_uid,$bob_uid]"
expect alice onChannelUserJoined '"account":"bob"' "\"uid\":$bob_uid"
echo "${dim}(the server sends the member list only to whoever joins: alice joins again for one with bob in it,${off}"
echo "${dim} and bob sees her leave and come back)${off}"
send alice channelJoin demo-room
expect bob onChannelUserLeaved '"account":"alice"' "\"uid\":$alice_uid"
expect bob onChannelUserJoined '"account":"alice"' "\"uid\":$alice_uid"
expect alice onChannelJoined '"channelID":"demo-room"'
expect alice onChannelUserJoined '"account":"alice"'
expect alice onChannelUserList '"n":2' "\"accounts\":[\"alice\",\"bob\"]" "\"uids\":[$alice_uid,$bob_uid]"

say "channel messages"
send alice messageChannelSend demo-room '"Hello, room!"' room-1
expect alice onMessageSent '"msgID":"room-1"'
expect bob onMessageChannelReceive '"channelID":"demo-room"' '"account":"alice"' '"msg":"Hello, room!"'
send bob messageChannelSend demo-room '"Hi alice, nice to see you here."' room-2
expect bob onMessageSent '"msgID":"room-2"'
expect alice onMessageChannelReceive '"account":"bob"' '"msg":"Hi alice, nice to see you here."'

say "instant messages, peer to peer"
send alice messageInstantSend bob "$bob_uid" '"psst, bob"' im-1
expect alice onMessageSent '"msgID":"im-1"'
expect bob onMessageInstantReceive '"account":"alice"' "\"uid\":$alice_uid" '"msg":"psst, bob"'
send bob messageInstantSend alice "$alice_uid" '"yes?"' im-2
expect bob onMessageSent '"msgID":"im-2"'
expect alice onMessageInstantReceive '"account":"bob"' '"msg":"yes?"'

say "how many are in demo-room?"
send alice channelQueryUserNum demo-room
expect alice onChannelQueryUserNumResult '"channelID":"demo-room"' '"ecode":0' '"num":2'

say "alice invites bob into a call; bob accepts; alice ends it"
send alice channelInviteUser demo-call bob 0
expect bob onInviteReceived '"channelID":"demo-call"' '"account":"alice"' "\"uid\":$alice_uid"
expect alice onInviteReceivedByPeer '"account":"bob"' "\"uid\":$bob_uid"
send bob channelInviteAccept demo-call alice "$alice_uid"
expect alice onInviteAcceptedByPeer '"channelID":"demo-call"' '"account":"bob"'
send alice channelInviteEnd demo-call bob "$bob_uid"
expect alice onInviteEnd '"channelID":"demo-call"' '"account":"bob"'
expect bob onInviteEndByPeer '"channelID":"demo-call"' '"account":"alice"'

# The report sender batches its events on a one-second tick; give it one.
sleep 1.2

say "both log out"
send alice logout
expect alice onLogout
expect bob onChannelUserLeaved '"account":"alice"'
send bob logout
expect bob onLogout

for who in alice bob; do
  send "$who" quit
  eval "pid=\$${who}_pid"
  deadline=$((SECONDS + timeout_s))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$SECONDS" -ge "$deadline" ] && fail "$who's zelto-cli did not quit"
    sleep 0.05
  done
  wait "$pid"
  status=$?
  [ "$status" -eq 0 ] || fail "$who's zelto-cli exited with status $status"
  if grep -q '"cli":' "$work/$who.out"; then fail "$who's zelto-cli reported a problem"; fi
done

say "what the development server saw"
sed -n '2,$p' "$work/devserver.out"

echo
echo "${green}demo ok:${off} all $checks expected callbacks arrived"
