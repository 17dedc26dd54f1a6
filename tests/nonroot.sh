#!/usr/bin/env bash
# The end-to-end tests of placeholders, hydration, the pipe sync and the file
# types, run once more as a user who is not root: root bypasses file
# permissions, so a permission fault shows only here. Run as root (as CI
# does): makes the user vx-nonroot when it is missing, starts the keeper
# service (vessix-guard, as root, as a machine's service runs) in a folder of
# the pass's own, and runs the tests as that user with a home, temporary,
# runtime, config and data folder of its own.
# Skipped (exit 77) when not run as root.
#
#   tests/nonroot.sh TEST_PLATFORM TEST_PROVIDER VESSIX_GUARD
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
  echo "skipped: the non-root pass needs root to make its user and to start the keeper service"
  exit 77
fi
if [ $# -ne 3 ]; then
  echo "usage: tests/nonroot.sh TEST_PLATFORM TEST_PROVIDER VESSIX_GUARD" >&2
  exit 2
fi
platform_tests=$(realpath "$1")
provider_tests=$(realpath "$2")
keeper=$(realpath "$3")
source_dir=$(realpath "$(dirname "$0")/..")
user=vx-nonroot

if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
fi
uid=$(id -u "$user")
gid=$(id -g "$user")

work=$(mktemp -d /tmp/vx-nonroot-XXXXXX)
# The keeper ends when its folder goes.
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
"$keeper" --daemon --dir "$work/guard" --log "$work/guard.log"
for d in home tmp run config data; do
  mkdir -m 0700 "$work/$d"
  chown "$uid:$gid" "$work/$d"
done

as_user() {
  env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$work/home" TMPDIR="$work/tmp" \
    XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    VX_TEST_KEEPER_DIR="$work/guard" ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"
}

# The build and the sources must be reachable by the user: folders on the way
# that it cannot pass get passage for that user alone (an ACL), or for all.
for path in "$platform_tests" "$provider_tests" "$source_dir/tests"; do
  dir=$path
  while [ "$dir" != / ]; do
    dir=$(dirname "$dir")
    if ! as_user test -x "$dir"; then
      setfacl -m "u:$user:x" "$dir" 2>/dev/null || chmod o+x "$dir"
      echo "gave $user passage through $dir"
    fi
  done
done

run() {
  local name=$1 binary=$2 filter=$3 log="$work/$1.log" rc=0
  echo "== $name as $user (uid $uid): $filter"
  (cd "$work/tmp" && as_user "$binary" --gtest_brief=1 "--gtest_filter=$filter") > "$log" 2>&1 || rc=$?
  cat "$log"
  if [ "$rc" != 0 ]; then
    echo "FAILED: $name as $user (exit $rc)"
    failed=1
  fi
  # A test that skips because reads are not held would hide a fault here.
  if grep -q "not intercepted" "$log"; then
    echo "FAILED: $name as $user: reads of placeholders were not intercepted (the keeper service?)"
    failed=1
  fi
}

failed=0
# The platform's own tests of reads, copies, cuts, dehydration and a killed
# reader (each test through the pass's keeper service, tests/testkeeper.h), without
# those that start the engine again within a test (the next engine takes a
# keeper only when asked again, so its reads would not be intercepted) and
# the one whose child serves without the keeper.
run platform "$platform_tests" \
  'CfOwnerTest.*:Calls/PlaceholderCallsTest.*:CloudFilesTest.*-CloudFilesTest.ReadsWaitingWhenTheProcessEndsFail:CloudFilesTest.Shutdown*'
run provider "$provider_tests" \
  'HydrationTest.*:Faults/HydrationFaultTest.*:Text/TextHydrationTest.*:ProviderWorld.*:CreatePlaceholderTest.*:Requests/ScenarioTest.*:PipeSyncTest.*:LineEnds/PipeSyncTypesTest.*:PinTest.*:Access/PinInUseTest.*:Access/PipeSyncInUseTest.*:AttribCommandTest.*'
exit "$failed"
