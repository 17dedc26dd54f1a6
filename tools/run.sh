#!/usr/bin/env bash
# Builds Vessix, installs it into the per-user package store and starts it
# from there (a program started from the build folder has no package identity
# and refuses to run). Arguments are passed on to the program.
#
# It refuses to start while Vessix runs, before it builds anything.
#
# When no workspace is set up yet, it also starts the test server on loopback
# with a small sample depot and the workspace "sample" (VESSIX_SAMPLE_DIR,
# default ~/vessix-sample), or uses the sample server that still runs there
# from before, and prints the commands that sync it and read a placeholder
# once Vessix answers on its pipe (waiting VESSIX_PIPE_WAIT seconds at most,
# 60). VESSIX_SAMPLE=0 skips the sample; VESSIX_SAMPLE_PORT changes its port
# (16660). Without a display the program draws offscreen.
#
# Stop Vessix with Ctrl-C, its tray menu's quit, or
#     build/app/host/vessix client <<< '{"devEdoz":"shutdown"}'
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
uid=$(id -u)

# The per-user package store, as the program finds it.
if [[ "${VESSIX_PACKAGE_DIR:-}" == /* ]]; then
  package_dir=$VESSIX_PACKAGE_DIR
elif [[ "${XDG_DATA_HOME:-}" == /* ]]; then
  package_dir=$XDG_DATA_HOME/vessix/packages
elif [[ "${HOME:-}" == /* ]]; then
  package_dir=$HOME/.local/share/vessix/packages
else
  package_dir=/tmp/.local/share/vessix/packages
fi

# The ids of this user's processes whose program matches the pattern (a
# program replaced on disk reads "<path> (deleted)"): one look at the
# /proc/<pid>/exe links, whatever the number of processes. Processes that end
# during the look (and links of others that cannot be read) are passed over.
pids_of_program() {
  { find /proc -mindepth 2 -maxdepth 2 -name exe -user "$uid" \( -lname "$1" -o -lname "$1 (deleted)" \) \
      2>/dev/null || true; } | sed -n 's|^/proc/\([0-9]*\)/exe$|\1|p'
}

# A running copy (the program or its watchdog) would be ended by the
# reinstall: refuse before building anything.
running=$(pids_of_program "$package_dir/*/vessix/vessix" | tr '\n' ' ')
if [ -n "$running" ]; then
  running=${running% }
  echo "Vessix is already running (pid ${running// /, }); stop it first:" >&2
  echo "    $repo/build/app/host/vessix client <<< '{\"devEdoz\":\"shutdown\"}'" >&2
  exit 1
fi

bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target vessix vessix-guard vessix-package vessix-attrib vx-testserver vx-client

package_tool=$repo/build/platform/vessix-package

# Install: the program, the keeper (tools/install-keeper.sh installs the
# service from the build, not from here) and vessix-attrib, which pins
# (keeps) and unpins (frees) files and folders, in the package's sub-folder
# "vessix".
stage=$repo/build/package-stage
rm -rf "$stage"
mkdir -p "$stage/vessix"
cp build/app/host/vessix "$stage/vessix/vessix"
cp build/platform/vessix-guard "$stage/vessix/vessix-guard"
cp build/app/shell/vessix-attrib "$stage/vessix/vessix-attrib"
full_name=$("$package_tool" install --replace --name Vessix --publisher "CN=Vantorix Software" \
  --version 1.0.0.0 --exe vessix/vessix "$stage")
installed=$("$package_tool" list | awk -F '\t' -v n="$full_name" '$1 == n { print $6 }')
echo "Installed $full_name as $installed"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  echo "No display: the windows are drawn offscreen."
fi

# Real reads of placeholders are held by the keeper service (vessix-guard):
# root's, one for the machine, started at boot; Vessix only connects to it.
# Without it a read of a placeholder that is not yet hydrated is not held.
if ! build/platform/vessix-guard --status >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    echo "Note: no keeper service runs; Vessix, run as root, holds reads only while it runs. Install"
    echo "the keeper as the machine's service (started at boot, for every user):"
    echo "    $repo/tools/install-keeper.sh"
  else
    echo "Note: the keeper service does not run, so reads of placeholders are not held while they"
    echo "are fetched. Install and start it once for the machine, as root:"
    echo "    sudo $repo/tools/install-keeper.sh"
  fi
fi

registry_dir=${VESSIX_REGISTRY_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/vessix/registry}
sample_dir=${VESSIX_SAMPLE_DIR:-$HOME/vessix-sample}
sample_port=${VESSIX_SAMPLE_PORT:-16660}
server_pid=    # the sample server started here, ended with this script
steps_pid=     # the wait for Vessix's pipe before the steps are printed
cleanup() {
  if [ -n "$steps_pid" ]; then
    kill "$steps_pid" 2>/dev/null || true
    wait "$steps_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# A sample server of this user that still serves this sample on its port
# (one started by hand, as the README says, or left by an earlier run).
running_sample_server() {
  local pid args fixture
  for pid in $(pids_of_program '*/vx-testserver'); do
    args=$(tr '\0' '\n' < "/proc/$pid/cmdline" 2>/dev/null) || continue
    grep -qx "tcp:127.0.0.1:$sample_port" <<<"$args" || continue
    fixture=$(sed -n '/^--fixture$/{n;p;q}' <<<"$args")
    [ -n "$fixture" ] || continue
    # A relative fixture path is relative to the server's folder.
    fixture=$(cd "/proc/$pid/cwd" 2>/dev/null && realpath -q -- "$fixture" || true)
    if [ "$fixture" = "$sample_dir/depot.fixture" ]; then
      echo "$pid"
      return
    fi
  done
}

configured=no
if [ -f "$registry_dir/HKCU.reg" ] && grep -q '^value "clientPath"' "$registry_dir/HKCU.reg"; then
  configured=yes
fi
# The sample runs when nothing else is set up, and again on later starts once
# it was made (its placeholders hydrate from its server).
sample=no
if [ "${VESSIX_SAMPLE:-1}" != 0 ] && { [ "$configured" = no ] || [ -f "$sample_dir/depot.fixture" ]; }; then
  sample=yes
  mkdir -p "$sample_dir/ws"
  sample_dir=$(realpath "$sample_dir")
  kept_server=$(running_sample_server)
  if [ -n "$kept_server" ]; then
    echo "The sample server started earlier still runs (pid $kept_server) on tcp:127.0.0.1:$sample_port;"
    echo "this run uses it as it is and leaves it running. To stop it:  kill $kept_server"
  else
    sed -e "s|@USER@|$(id -un)|" -e "s|@ROOT@|$sample_dir/ws|" tools/sample/depot.fixture > "$sample_dir/depot.fixture"
    build/tests/server/vx-testserver --listen "tcp:127.0.0.1:$sample_port" \
      --fixture "$sample_dir/depot.fixture" > "$sample_dir/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 50); do
      grep -q '^listening on' "$sample_dir/server.log" 2>/dev/null && break
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    if ! grep -q '^listening on' "$sample_dir/server.log"; then
      echo "The sample server did not start on port $sample_port:" >&2
      cat "$sample_dir/server.log" >&2
      echo "Another program listens there ('ss -ltnp sport = :$sample_port' shows which): stop it," \
        "or choose another port with VESSIX_SAMPLE_PORT." >&2
      exit 1
    fi
  fi
  cat > "$sample_dir/sample.env" <<ENV
export ZQPORT=tcp:127.0.0.1:$sample_port ZQUSER=$(id -un) ZQCLIENT=sample
export ZQDEVEDOZ='pipe:\\\\.\\pipe\\local\\Vessix'
export PATH="$repo/build/tests/server:$(dirname "$installed"):\$PATH"
ENV
fi

# What to type in a second terminal, printed once Vessix answers on its
# pipe: a sync typed before that finds no Vessix to hand its files to.
print_steps() {
  cat <<TEXT

Vessix answers on its pipe. The sample server runs on tcp:127.0.0.1:$sample_port;
its workspace "sample" is $sample_dir/ws. In another terminal:

    . $sample_dir/sample.env
    vx-client sync
    ls -ls $sample_dir/ws/art
    cat $sample_dir/ws/README.txt
    md5sum $sample_dir/ws/art/pattern.bin
    vessix-attrib +u $sample_dir/ws/art/pattern.bin
    vessix-attrib +p $sample_dir/ws/art
    vessix-attrib $sample_dir/ws

The sync puts placeholders into the workspace: files of their full size
that use almost no blocks. Reading one fetches its content from the server;
unpinning it (+u) frees the space again, pinning a folder (+p) fetches
everything in it and keeps it.

TEXT
}

# Asks Vessix over its pipe for an answer that changes nothing: a request it
# does not know is answered so, without a log line (the bridge alone answers
# "quit", and every request Vessix knows wants a path).
vessix_answers() {
  "$installed" client <<<'{"devEdoz":"hello"}' 2>/dev/null | grep -q '"Unknown command: hello"'
}

pipe_wait=${VESSIX_PIPE_WAIT:-60}
if [ "$sample" = yes ]; then
  (
    deadline=$((SECONDS + pipe_wait))
    while [ "$SECONDS" -lt "$deadline" ]; do
      if vessix_answers; then
        print_steps
        exit 0
      fi
      sleep 0.5
    done
    echo "Vessix did not answer on its pipe within $pipe_wait seconds; its log is ~/.vessix/vessix.csv." >&2
    echo "A sync finds no Vessix to hand its files to until it answers: wait for that before the steps." >&2
  ) &
  steps_pid=$!
fi

echo "Starting Vessix (log: ~/.vessix/vessix.csv; Ctrl-C stops it)."
status=0
"$installed" "$@" || status=$?

# After a crash the watchdog starts the program again from its package; the
# sample server stays while that copy (or its watchdog) runs.
if [ -n "$server_pid" ]; then
  sleep 1
  if [ -n "$(pids_of_program "$installed")" ]; then
    echo "Vessix ended ($status) and runs again (started by its watchdog); the sample server stays until it ends."
    while [ -n "$(pids_of_program "$installed")" ]; do sleep 2; done
    # The copy started here was killed, but the relaunched one ended in order
    # when its watchdog's last record says so: the run ended well.
    if tail -n 1 "$HOME/.vessix/vessix-watchdog.csv" 2>/dev/null | grep -q 'Service exited cleanly; watchdog done'; then
      status=0
    fi
  fi
fi
exit "$status"
