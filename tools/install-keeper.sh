#!/usr/bin/env bash
# Installs and starts the keeper service (vessix-guard), as root: the one
# piece of Vessix that runs as root, for every user of the machine. It holds
# the reads of placeholders that are not fetched from boot to shutdown: a
# read fails with EIO while the user's Vessix does not serve it, and waits
# for the fetch while it does; never zeros.
#
#   sudo tools/install-keeper.sh               build, install and start it
#   sudo tools/install-keeper.sh --uninstall   stop it and remove it (its
#                                              record of roots stays)
#
# The program goes to /usr/local/libexec/vessix/vessix-guard, owned by root,
# in folders no user may change (a user-writable program run by root would
# make that user root). With systemd the unit tools/vessix-guard.service is
# installed, enabled at boot and started; without it the keeper is started as
# a daemon, and this says how to start it at boot.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=/usr/local/libexec/vessix
program=$prefix/vessix-guard
unit=/etc/systemd/system/vessix-guard.service
folder=/run/vessix-guard
log=/var/log/vessix-guard.log

if [ "$(id -u)" != 0 ]; then
  echo "tools/install-keeper.sh: the keeper is root's service; run it as root:" >&2
  echo "    sudo $(pwd)/tools/install-keeper.sh ${1:-}" >&2
  exit 1
fi
with_systemd=no
[ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1 && with_systemd=yes

if [ "${1:-}" = --uninstall ]; then
  if [ "$with_systemd" = yes ] && [ -f "$unit" ]; then
    systemctl disable --now vessix-guard.service || true
    rm -f "$unit"
    systemctl daemon-reload
  fi
  # The keeper ends in order when its folder goes.
  rm -rf "$folder"
  rm -f "$program"
  rmdir "$prefix" 2>/dev/null || true
  echo "The keeper service is stopped and removed. Until it runs again, a read of a placeholder"
  echo "that was not fetched is not held (it reads zeros); /var/lib/vessix-guard keeps its record."
  exit 0
fi
if [ $# -gt 0 ]; then
  echo "usage: tools/install-keeper.sh [--uninstall]" >&2
  exit 2
fi

bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target vessix-guard

# Every folder on the way is root's and nobody else may change it.
install -d -o root -g root -m 0755 "$prefix"
dir=$prefix
while [ "$dir" != / ]; do
  if [ "$(stat -c %u "$dir")" != 0 ] || [ $(( 0$(stat -c %a "$dir") & 022 )) != 0 ]; then
    echo "tools/install-keeper.sh: $dir may be changed by others than root; not installed there" >&2
    exit 1
  fi
  dir=$(dirname "$dir")
done
install -o root -g root -m 0755 build/platform/vessix-guard "$program.new"
mv -f "$program.new" "$program"
echo "Installed the keeper as $program"

if [ "$with_systemd" = yes ]; then
  install -o root -g root -m 0644 tools/vessix-guard.service "$unit"
  systemctl daemon-reload
  systemctl enable vessix-guard.service
  # A keeper that runs goes on: the group outlives any of its processes, and
  # a restart would leave a moment without it.
  systemctl start vessix-guard.service
  systemctl --no-pager status vessix-guard.service | head -3
  exit 0
fi

if "$program" --status >/dev/null 2>&1; then
  echo "A keeper service runs already: it goes on with the program it was started from."
  echo "It takes this one at its next start (at boot; or stop it with 'rm -rf $folder', then run this again)."
else
  "$program" --daemon --log "$log"
fi
echo "This machine has no systemd: start the keeper at boot, before users log in, with this"
echo "line in root's crontab ('crontab -e' as root) or in /etc/rc.local:"
echo "    @reboot $program --daemon --log $log"
