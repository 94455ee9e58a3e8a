#!/usr/bin/env bash
# Tries the hub without network access. Sets up what is missing, builds the hub and
# vendor-standin (a local stand-in for the vendor's download server that serves three sample
# applications, signed with a key made for this run), starts the stand-in and launches the
# hub pointed at it, with a throw-away home folder so that the user's own data is untouched.
# The stand-in stops when the hub's window closes.
#
#   ./scripts/demo.sh                  set up, build, and run the demo
#   ./scripts/demo.sh publish-update   from another terminal, while the demo runs: publish
#                                      the next release (1.1.0, 1.2.0, ...) of the sample
#                                      applications
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${HUB_BUILD_DIR:-"$root/build"}
demo_dir="$build_dir/demo"
demo_home="$demo_dir/home"
pid_file="$demo_dir/vendor-standin.pid"
env_file="$demo_dir/vendor.env"

running_standin() {
  [ -f "$pid_file" ] || return 1
  local pid
  pid=$(cat "$pid_file")
  kill -0 "$pid" 2>/dev/null && echo "$pid"
}

publish_update() {
  local pid
  if ! pid=$(running_standin); then
    echo "The demo is not running: start it with ./scripts/demo.sh first." >&2
    exit 1
  fi
  kill -USR1 "$pid"
  echo "Asked the stand-in to publish the next release; the hub offers it as an update."
}

case "${1:-}" in
  publish-update) publish_update; exit 0 ;;
  "") ;;
  *) echo "usage: $0 [publish-update]" >&2; exit 2 ;;
esac

if running_standin >/dev/null; then
  echo "A demo is already running (vendor-standin, process $(cat "$pid_file"))." >&2
  exit 1
fi

"$root/scripts/setup.sh" -DHUB_BUILD_TESTS=OFF -DHUB_BUILD_BENCHMARKS=OFF -DHUB_BUILD_DEMO=ON

# Every run starts from nothing: the stand-in's key and versions are new each time.
rm -rf "$demo_dir"
mkdir -p "$demo_home/data"

"$build_dir/tools/vendor_standin/demo/vendor-standin" --env-file "$env_file" >"$demo_dir/vendor-standin.log" 2>&1 &
standin=$!
echo "$standin" >"$pid_file"
stop_standin() {
  kill -TERM "$standin" 2>/dev/null || true
  wait "$standin" 2>/dev/null || true
  rm -f "$pid_file"
}
trap stop_standin EXIT

for _ in $(seq 300); do
  [ -f "$env_file" ] && break
  if ! kill -0 "$standin" 2>/dev/null; then
    echo "vendor-standin stopped before it was ready:" >&2
    cat "$demo_dir/vendor-standin.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -f "$env_file" ]; then
  echo "vendor-standin was not ready within 30 seconds; its output is in $demo_dir/vendor-standin.log" >&2
  exit 1
fi
# TRVN_HUB_MANIFEST_URL (the stand-in's catalogue) and SSL_CERT_FILE (its certificate authority).
while IFS= read -r line; do
  [ -n "$line" ] && export "${line?}"
done <"$env_file"

cat <<MESSAGE
The demo vendor serves Quennet, Brassel and Lumaro 1.0.0 at $TRVN_HUB_MANIFEST_URL.
The hub's home folder for this run: $demo_home
  - install, then launch an application from the window;
  - publish an update from another terminal:  $0 publish-update
  - each start of a sample application is noted in $demo_home/data/Tervalune Demo/launches.log
Close the window to end the demo.
MESSAGE

HOME="$demo_home" XDG_DATA_HOME="$demo_home/data" "$build_dir/src/tervalune-solmere-hub"
