#!/usr/bin/env bash
# The page steps of the set-up, run again and again on one copy of web/ with npm replaced by
# a recorder: a run on an up-to-date copy calls npm not at all, so it needs no network; a
# change to an input redoes exactly the steps that depend on it; a step that failed is done
# again by the next run; and Node.js is asked for only when npm has work to do.
#
#   page_steps_test.sh BUILD_PAGE_SCRIPT WEB_DIR
set -uo pipefail
script=$1
web_source=$2

mkdir -p "${TMPDIR:-/tmp}"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/page-steps.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
web="$scratch/web"
bin="$scratch/bin"
mkdir -p "$web" "$bin"
# The page's own sources, without what the steps make.
tar -C "$web_source" --exclude=./node_modules --exclude=./dist -cf - . | tar -C "$web" -xf - || exit 1

# npm, as far as the steps use it: each call is noted; `ci` replaces node_modules/ as a whole
# (as npm does, so the steps' notes in it go too) and `run build` writes a page that carries
# the feedback address. NPM_FAILS=ci or =build makes that call fail, as a network error or a
# compile error would.
cat >"$bin/npm" <<'NPM'
#!/usr/bin/env bash
echo "$*" >>"$NPM_CALLS"
case "$*" in
  "ci --no-audit --no-fund")
    rm -rf node_modules
    [ "${NPM_FAILS:-}" = ci ] && { mkdir -p node_modules/half; exit 1; }
    mkdir -p node_modules/.bin && echo '{}' >node_modules/.package-lock.json ;;
  "run build")
    rm -rf dist
    [ "${NPM_FAILS:-}" = build ] && exit 2
    mkdir -p dist/assets && echo '<!doctype html>' >dist/index.html &&
      echo "fetch(\"${HUB_FEEDBACK_URL-https://feedback.tervalune.com/}\")" >dist/assets/index.js ;;
  *) exit 64 ;;
esac
NPM
cat >"$bin/node" <<'NODE'
#!/usr/bin/env bash
echo "v${FAKE_NODE_VERSION:-20.19.0}"
NODE
chmod +x "$bin/npm" "$bin/node"

failures=0
runs=0

# Runs the steps ("--check" first for the check alone) with the environment settings that
# follow (VAR=value ...), and compares the exit status and the npm calls ("ci" and "build",
# in order) with what is expected.
expect() {
  local name=$1 want_status=$2 want_calls=$3
  shift 3
  local args=("$web")
  if [ "${1:-}" = "--check" ]; then
    args=(--check "$web")
    shift
  fi
  : >"$scratch/calls"
  (cd / && env PATH="$bin:$PATH" NPM_CALLS="$scratch/calls" "$@" bash "$script" "${args[@]}") >"$scratch/output" 2>&1
  local status=$?
  local calls
  calls=$(sed -e 's/^ci --no-audit --no-fund$/ci/' -e 's/^run build$/build/' "$scratch/calls" | paste -sd' ' -)
  runs=$((runs + 1))
  if [ "$status" != "$want_status" ] || [ "$calls" != "$want_calls" ]; then
    failures=$((failures + 1))
    echo "FAILED: $name"
    echo "  status $status (expected $want_status), npm calls \"$calls\" (expected \"$want_calls\")"
    sed 's/^/  | /' "$scratch/output"
  else
    echo "ok: $name"
  fi
}

expect_output() {
  local name=$1 text=$2
  runs=$((runs + 1))
  if grep -qF -- "$text" "$scratch/output"; then
    echo "ok: $name"
  else
    failures=$((failures + 1))
    echo "FAILED: $name: the output lacks \"$text\""
    sed 's/^/  | /' "$scratch/output"
  fi
}

append() { printf '%s\n' "$2" >>"$web/$1"; }

# A fresh copy, then the same copy again: the second run is the start on an unchanged tree.
expect "a fresh copy installs the packages, then builds the page" 0 "ci build"
expect "an unchanged copy calls npm not at all" 0 ""
expect "and again" 0 ""

append src/App.tsx "// a change to a page source"
expect "a changed page source rebuilds the page only" 0 "build"
expect "which then is up to date" 0 ""
touch "$web/src/main.tsx"
expect "a file touched without a change rebuilds nothing" 0 ""
echo "export const added = 1;" >"$web/src/lib/added.ts"
expect "a new source file rebuilds the page" 0 "build"
rm "$web/src/lib/added.ts"
expect "a removed source file rebuilds the page" 0 "build"
mv "$web/src/lib/cn.ts" "$web/src/lib/cn2.ts"
expect "a renamed source file rebuilds the page" 0 "build"
mv "$web/src/lib/cn2.ts" "$web/src/lib/cn.ts"
expect "and renamed back, again" 0 "build"
append vite.config.ts "// a change to the Vite settings"
expect "changed Vite settings rebuild the page" 0 "build"
append tsconfig.app.json " "
expect "changed TypeScript settings rebuild the page" 0 "build"
append index.html "<!-- a change to the page's HTML -->"
expect "a changed index.html rebuilds the page" 0 "build"
expect "which then is up to date" 0 ""

expect "another feedback address rebuilds the page" 0 "build" HUB_FEEDBACK_URL=https://feedback.example/
expect "the same address again rebuilds nothing" 0 "" HUB_FEEDBACK_URL=https://feedback.example/
expect "an empty address is another address" 0 "build" HUB_FEEDBACK_URL=
expect "no address (the default) is another one still" 0 "build"
expect "which then is up to date" 0 ""

sed -i 's/"lockfileVersion"/"lockfileVersion" /' "$web/package-lock.json"
expect "a changed lock file installs the packages and rebuilds the page" 0 "ci build"
expect "which then are up to date" 0 ""
append package.json " "
expect "a changed package.json installs the packages and rebuilds the page" 0 "ci build"

rm -rf "$web/node_modules"
expect "removed packages are installed again, and the page rebuilt" 0 "ci build"
rm -rf "$web/dist"
expect "a removed page is built again" 0 "build"
echo "// edited by hand" >>"$web/dist/assets/index.js"
expect "a built page changed by hand is built again" 0 "build"
expect "which then is up to date" 0 ""

# A failed step leaves no note that it was done, so the next run does it again.
append src/App.tsx "// another change"
expect "a failing page build fails the run" 2 "build" NPM_FAILS=build
expect "the next run builds the page again" 0 "build"
append package.json " "
expect "a failing npm ci fails the run before any build" 1 "ci" NPM_FAILS=ci
expect "the next run installs the packages again, then builds" 0 "ci build"

# Node.js is needed only for work: too old a Node.js stops a run that has some, with the
# reason, before any npm call, and does not stop one that has none.
expect "too old a Node.js with nothing to do is no problem" 0 "" FAKE_NODE_VERSION=18.19.0
expect "and the check before the Debian packages passes" 0 "" --check FAKE_NODE_VERSION=18.19.0
append src/App.tsx "// one more change"
expect "the check fails when there is work for too old a Node.js" 1 "" --check FAKE_NODE_VERSION=18.19.0
expect_output "and says why" "Node.js 18.19.0 ($bin/node) is too old for the page's build tools."
expect "so does the run itself, without calling npm" 1 "" FAKE_NODE_VERSION=18.19.0
expect "Node.js 22.12 does the work" 0 "build" FAKE_NODE_VERSION=22.12.0

echo "$((runs - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
