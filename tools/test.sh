#!/usr/bin/env bash
# Installs what is missing, builds Vessix and runs every test: first the release
# build, then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   tools/test.sh                 both builds
#   tools/test.sh --release       the release build only
#   tools/test.sh --sanitize      the sanitizer build only
#   VESSIX_TEST_LABEL=support tools/test.sh --release   one area only
#   VESSIX_TEST_LABEL="sys net" tools/test.sh            several areas
#
# Benchmarks are not built here (cmake -DVESSIX_BENCH=ON builds them). With a
# label only the test executables of that label are built.
#
# Any user can run it. Tests that need root or a capability skip, and every
# skip is listed with its reason after the run. The tests get a temporary
# folder of the run's own (TMPDIR), removed at its end with whatever the
# toolkit left in it, and the folders the program falls back to without a
# private XDG_RUNTIME_DIR (~/.vessix/run-<machine>, the keeper's in /tmp) go
# too when the run made them: nothing is left in /tmp or in the home.
#
# Run by root with VESSIX_TEST_AS_USER=<name> (as CI does), the release tests
# run once more as that user (made when missing, without a home or login):
# root bypasses file permissions, so a test that holds only for root shows
# only there.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
case "$mode" in
  all|--all|--release|--sanitize) ;;
  *) echo "usage: tools/test.sh [--release | --sanitize]" >&2; exit 2 ;;
esac

bash tools/install-deps.sh
# No area of the program includes a header of an area above it.
python3 tools/check-layering.py
# The check itself fails an upward include in either form, on scratch trees.
python3 tools/check-layering_test.py
# The list of skipped tests finds every skip and its reason.
python3 tools/skipreasons_test.py

jobs=$(nproc)
repo=$(pwd)

# The run's own temporary folder, open to all as /tmp is: tests run programs
# as other users too.
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/vx-test-run-XXXXXX")
chmod 0755 "$run_dir"
mkdir "$run_dir/tmp"
# A keeper folder no keeper listens in: a program the tests start that looks
# for the keeper service finds none there, and the machine's own keeper
# (/run/vessix-guard) is never touched; tests that want a keeper start one
# in a folder of their own.
no_keeper=$run_dir/no-keeper
chmod 1777 "$run_dir/tmp"
# The folder the program falls back to when XDG_RUNTIME_DIR is not private
# (~/.vessix/run-<machine>, the machine id or else the host name as the
# program takes it); tests that check the fallback make it, and .vessix with
# it when missing.
home_dir=$HOME
case "$home_dir" in
  /*) ;;
  *) home_dir=$(getent passwd "$(id -u)" | cut -d: -f6) ;;
esac
machine=$(tr -cd 'A-Za-z0-9.-' </etc/machine-id 2>/dev/null | cut -c1-64)
[ -n "$machine" ] || machine=$(hostname | tr -cd 'A-Za-z0-9.-' | cut -c1-64)
[ -n "$machine" ] || machine=localhost
own_dir=$home_dir/.vessix
own_existed=no
[ -e "$own_dir" ] && own_existed=yes
fallback_dir=$own_dir/run-$machine
fallback_existed=no
[ -e "$fallback_dir" ] && fallback_existed=yes
# The tests' own user, when they run once more as one (see below).
as_user=
as_user_dir=
cleanup() {
  rm -rf "$run_dir"
  # Left only when they hold something (a Vessix started meanwhile).
  if [ "$fallback_existed" = no ] && [ -d "$fallback_dir" ] && [ ! -L "$fallback_dir" ]; then
    find "$fallback_dir" -depth -type d -empty -delete 2>/dev/null || true
  fi
  [ "$own_existed" = no ] && rmdir "$own_dir" 2>/dev/null
  if [ -n "$as_user" ]; then
    rm -rf "$as_user_dir"
  fi
  return 0
}
trap cleanup EXIT

labels=()
if [ -n "${VESSIX_TEST_LABEL:-}" ]; then
  read -r -a labels <<<"${VESSIX_TEST_LABEL//,/ }"
fi

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVESSIX_BENCH=OFF "$@" >/dev/null

  local targets=() label_args=()
  if [ ${#labels[@]} -gt 0 ]; then
    local label target regex=""
    for label in "${labels[@]}"; do
      target=$(sed -n "s/^${label}=//p" "$dir/test-targets.txt")
      if [ -z "$target" ]; then
        echo "tools/test.sh: no tests are labelled '$label'; the labels are:" \
             "$(sed 's/=.*//' "$dir/test-targets.txt" | tr '\n' ' ')" >&2
        exit 2
      fi
      targets+=(--target "$target")
      regex+="${regex:+|}${label}"
    done
    label_args=(-L "^(${regex})\$")
  fi

  cmake --build "$dir" -j "$jobs" "${targets[@]}"
  # The tests run under their own temporary directories; none needs the user's
  # home, registry store, tickets or trust file. A label that matches no test
  # is an error, not an empty success.
  # A test that hangs is ended after ten minutes and run once more, so that
  # one hang does not hold the run to CI's limit; a hang that comes back
  # fails the run.
  if [ -n "$as_user" ] && [ "$dir" = build ]; then
    local before
    before=$(toolkit_ipc_objects "$(id -un)")
    run_tests "$dir" "${label_args[@]}"
    remove_ipc_objects_but "$before" "$(id -un)"
    run_tests_as_user "$dir" "${label_args[@]}"
  else
    run_tests "$dir" "${label_args[@]}"
  fi
}

# The System V semaphores and unattached segments of a user that the toolkit
# keys its named objects by (ftok with 'Q': keys 0x51......), as "-s <id>" or
# "-m <id>", one a line. A semaphore of a killed test program stays.
toolkit_ipc_objects() {
  ipcs -s | awk -v owner="$1" '$1 ~ /^0x51/ && $3 == owner { print "-s " $2 }'
  ipcs -m | awk -v owner="$1" '$1 ~ /^0x51/ && $3 == owner && $6 == 0 { print "-m " $2 }'
}

# Removes the user's objects of that kind that are not in the list: the
# leftovers of the run as root would meet the user's run at keys its files
# happen to share (a key is 16 bits of a file's inode), as another user's
# objects that the program refuses.
remove_ipc_objects_but() {
  local kept=$1 object
  while read -r object; do
    [ -n "$object" ] || continue
    grep -qxF -- "$object" <<<"$kept" || ipcrm $object 2>/dev/null || true
  done < <(toolkit_ipc_objects "$2")
}

# Runs the tests of a build; the skipped ones are listed with their reasons
# (a skip without one fails the run). $2...: more arguments to ctest.
run_tests() {
  local dir=$1; shift
  local status=0
  TMPDIR=$run_dir/tmp VESSIX_GUARD_DIR=$no_keeper \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 600 \
      --repeat after-timeout:2 "$@" || status=$?
  python3 tools/skipreasons.py "$dir/Testing/Temporary/LastTest.log" || status=$((status ? status : 1))
  return "$status"
}

# The same tests as the user $as_user, with a home, temporary and runtime
# folder of its own. CTest writes its records into the build, and the test
# lists are read (and refreshed when stale) there: both are made ready as
# root, the records given to the user for the run and taken back after it.
run_tests_as_user() {
  local dir=$1; shift
  local uid gid status=0
  uid=$(id -u "$as_user")
  gid=$(id -g "$as_user")
  echo "== The release tests once more as $as_user (uid $uid), who is not root"
  remove_ipc_objects_but "" "$as_user"
  ctest --test-dir "$dir" -N >/dev/null
  mkdir -p "$dir/Testing/Temporary"
  chown -R "$uid:$gid" "$dir/Testing"
  (cd "$as_user_dir/tmp" && env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$as_user_dir/home" \
    TMPDIR="$as_user_dir/tmp" XDG_RUNTIME_DIR="$as_user_dir/run" VESSIX_GUARD_DIR="$no_keeper" \
    setpriv --reuid="$uid" --regid="$gid" --clear-groups -- \
    ctest --test-dir "$repo/$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 600 \
      --repeat after-timeout:2 "$@") || status=$?
  chown -R "$(id -u):$(id -g)" "$dir/Testing"
  # The user is the tests' own: nothing of it stays.
  remove_ipc_objects_but "" "$as_user"
  python3 tools/skipreasons.py "$dir/Testing/Temporary/LastTest.log" || status=$((status ? status : 1))
  return "$status"
}

# Makes the user the tests run as once more, its folders, and passage for it
# through the folders above the repository.
prepare_user() {
  as_user=$1
  if ! id -u "$as_user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$as_user"
  fi
  local uid gid dir d
  uid=$(id -u "$as_user")
  gid=$(id -g "$as_user")
  as_user_dir=$run_dir/$as_user
  mkdir -m 0755 "$as_user_dir"
  for d in home tmp run; do
    mkdir -m 0700 "$as_user_dir/$d"
    chown "$uid:$gid" "$as_user_dir/$d"
  done
  for dir in "$run_dir" "$repo/build"; do
    while [ "$dir" != / ]; do
      dir=$(dirname "$dir")
      if ! setpriv --reuid="$uid" --regid="$gid" --clear-groups -- test -x "$dir"; then
        setfacl -m "u:$as_user:x" "$dir" 2>/dev/null || chmod o+x "$dir"
        echo "gave $as_user passage through $dir"
      fi
    done
  done
}

if [ -n "${VESSIX_TEST_AS_USER:-}" ] && [ "$mode" != --sanitize ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "tools/test.sh: VESSIX_TEST_AS_USER needs root (it runs the tests as that user)" >&2
    exit 2
  fi
  prepare_user "$VESSIX_TEST_AS_USER"
fi

# A compiler warning fails the build (VESSIX_WERROR).
release=(-DCMAKE_BUILD_TYPE=Release -DVESSIX_WERROR=ON)
# Under the sanitizers each test executable runs as four shards rather than one
# process per test: an instrumented process takes half a second to start.
sanitize=(-DCMAKE_BUILD_TYPE=Release -DVESSIX_SANITIZE=ON -DVESSIX_TEST_SHARDS=4 -DVESSIX_WERROR=ON)

case "$mode" in
  all|--all)
    run_build build "${release[@]}"
    run_build build-asan "${sanitize[@]}"
    ;;
  --release) run_build build "${release[@]}" ;;
  --sanitize) run_build build-asan "${sanitize[@]}" ;;
esac
