#!/usr/bin/env bash
# Tries the hub without network access. Sets up what is missing, builds the hub and
# vendor-standin (a local stand-in for the vendor's download server that serves three sample
# applications, signed with a key made for the demo), starts the stand-in and launches the
# hub pointed at it, with a home folder of its own so that the user's own data is untouched.
# The stand-in stops when the hub's window closes (its close button, Ctrl+W or Ctrl+Q).
#
# The demo's folder (build/demo, or HUB_DEMO_DIR) is kept from one run to the next: the hub's
# home folder with what was installed, and the stand-in's certificate authority, signing key
# and every release published so far. So after publish-update, the next run's window offers
# the update to what the last run installed.
#
#   ./scripts/demo.sh                  set up, build, and run the demo
#   ./scripts/demo.sh publish-update   publish the next release (1.1.0, 1.2.0, ...) of the
#                                      sample applications, from another terminal while the
#                                      demo runs or between two runs; a window that opens
#                                      after it offers it as an update
#   ./scripts/demo.sh fresh            forget what earlier runs kept, then run the demo
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${HUB_BUILD_DIR:-"$root/build"}
demo_dir=${HUB_DEMO_DIR:-"$build_dir/demo"}
demo_home="$demo_dir/home"
vendor_dir="$demo_dir/vendor"
env_file="$demo_dir/vendor.env"
standin_log="$demo_dir/vendor-standin.log"
standin_program="$build_dir/tools/vendor_standin/demo/vendor-standin"

# The process id of the stand-in serving the demo's folder, if one does: it holds a lock on
# the file that names it.
running_standin() {
  local lock="$vendor_dir/vendor-standin.pid"
  [ -f "$lock" ] || return 1
  flock -n "$lock" true 2>/dev/null && return 1
  cat "$lock"
}

publish_update() {
  if [ ! -x "$standin_program" ] || [ ! -d "$vendor_dir/releases" ]; then
    echo "The demo has not run yet: start it with $0 first." >&2
    exit 1
  fi
  local published
  published=$("$standin_program" --state-dir "$vendor_dir" --publish-next)
  echo "Published Quennet, Brassel and Lumaro ${published#published }."
  if running_standin >/dev/null; then
    cat <<MESSAGE
The open window still shows the versions it found when it opened. Close it and start
$0 again: the card of each installed application then shows "Update".
MESSAGE
  else
    echo "Start $0: the card of each installed application shows \"Update\"."
  fi
}

fresh=false
case "${1:-}" in
  publish-update) publish_update; exit 0 ;;
  fresh) fresh=true ;;
  "") ;;
  *) echo "usage: $0 [publish-update | fresh]" >&2; exit 2 ;;
esac

if pid=$(running_standin); then
  echo "A demo is already running (vendor-standin, process $pid): close its window first, or end it with: kill $pid" >&2
  exit 1
fi

"$root/scripts/setup.sh" -DHUB_BUILD_TESTS=OFF -DHUB_BUILD_BENCHMARKS=OFF -DHUB_BUILD_DEMO=ON

if $fresh; then
  rm -rf "$demo_dir"
fi
kept=false
[ -d "$vendor_dir/releases" ] && kept=true
mkdir -p "$demo_home/data"
rm -f "$env_file"

"$standin_program" --state-dir "$vendor_dir" --env-file "$env_file" >"$standin_log" 2>&1 &
standin=$!
stop_standin() {
  kill -TERM "$standin" 2>/dev/null || true
  wait "$standin" 2>/dev/null || true
}
trap stop_standin EXIT

for _ in $(seq 300); do
  [ -f "$env_file" ] && break
  if ! kill -0 "$standin" 2>/dev/null; then
    echo "vendor-standin stopped before it was ready:" >&2
    cat "$standin_log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -f "$env_file" ]; then
  echo "vendor-standin was not ready within 30 seconds; its output is in $standin_log" >&2
  exit 1
fi
# TRVN_HUB_MANIFEST_URL (the stand-in's catalogue) and SSL_CERT_FILE (its certificate authority).
while IFS= read -r line; do
  [ -n "$line" ] && export "${line?}"
done <"$env_file"
# The newest release it serves: the last one it names.
latest=$(sed -n 's/^published quennet //p' "$standin_log" | tail -n 1)

if $kept; then
  kept_note="kept from the last run; $0 fresh starts afresh"
else
  kept_note="kept for the next run; $0 fresh starts afresh"
fi
cat <<MESSAGE
The demo vendor serves Quennet, Brassel and Lumaro $latest at $TRVN_HUB_MANIFEST_URL.
The hub's home folder: $demo_home ($kept_note)
  - install an application: the download button on its card, then Install;
  - launch it: click its card. Each start is noted in
    $demo_home/data/Tervalune Demo/launches.log
  - publish the next release from another terminal:  $0 publish-update
    then close the window and start $0 again: the card shows "Update".
Close the window (or press Ctrl+Q) to end the demo.
MESSAGE

HOME="$demo_home" XDG_DATA_HOME="$demo_home/data" "$build_dir/src/tervalune-solmere-hub"
