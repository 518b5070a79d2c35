#!/usr/bin/env bash
# Builds the Debian package from a configured and built folder (default
# build/test, configured with -DCMAKE_INSTALL_PREFIX=/usr) and checks it
# without installing it on this system: its metadata (dpkg-deb -I), its files
# unpacked into a throw-away root (dpkg -x), the installed binary, and the
# systemd unit (systemd-analyze verify and its security exposure score, at most 2.0, when available).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/test}"
prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
[ "$prefix" = /usr ] || { echo "check-package: $build must be configured with -DCMAKE_INSTALL_PREFIX=/usr (has $prefix)"; exit 1; }

out="$build/packages"
rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$PWD/packages" > /dev/null 2>&1) || { echo "check-package: cpack failed" >&2; exit 1; }
deb="$(ls "$out"/tarnwick-server_*.deb)"
echo "check-package: built $(basename "$deb")"

fail() { echo "check-package: $*" >&2; exit 1; }

info="$(dpkg-deb -I "$deb")"
depends="$(printf '%s\n' "$info" | sed -n 's/^ Depends: //p')"
for dep in libcjson1 libcapstone4 libstdc++6 libc6; do
  [[ ",$depends," == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
printf '%s\n' "$info" | grep -q '^ Package: tarnwick-server$' || fail "no Package field"
printf '%s\n' "$info" | grep -q '^ Version: 4.0.0$' || fail "no Version 4.0.0"

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"
unit="$root/usr/lib/systemd/system/tarnwick-server.service"
for f in usr/bin/tarnwick-server usr/share/doc/tarnwick-server/README.md usr/share/doc/tarnwick-server/API.md \
         usr/lib/systemd/system/tarnwick-server.service etc/default/tarnwick-server; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
grep -qx /etc/default/tarnwick-server "$root/DEBIAN/conffiles" || fail "/etc/default/tarnwick-server is not a conffile"
for line in DynamicUser=yes ProtectSystem=strict ProtectHome=read-only NoNewPrivileges=yes PrivateTmp=yes \
            'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'MemoryMax=1536M' \
            'EnvironmentFile=-/etc/default/tarnwick-server' 'ExecStart=/usr/bin/tarnwick-server $TARNWICK_OPTIONS'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks: $line"
done
grep -q '^TARNWICK_OPTIONS="--listen http://127.0.0.1:8000 ' "$root/etc/default/tarnwick-server" ||
  fail "the defaults do not listen on 127.0.0.1"
"$root/usr/bin/tarnwick-server" --version | grep -q '4.0.0' || fail "the packaged binary does not run"

if command -v systemd-analyze > /dev/null; then
  # The unit as installed, with ExecStart pointing at the unpacked binary
  # (verify checks that it is executable); unknown settings or a wrong
  # ExecStart fail the check.
  mkdir "$root/verify"
  sed "s|^ExecStart=/usr/bin/tarnwick-server|ExecStart=$root/usr/bin/tarnwick-server|" "$unit" \
    > "$root/verify/tarnwick-server.service"
  if ! report="$(systemd-analyze verify "$root/verify/tarnwick-server.service" 2>&1)"; then
    printf '%s\n' "$report"
    fail "systemd-analyze verify failed"
  fi
  if printf '%s\n' "$report" | grep -Ei 'unknown|ignoring|not executable|bad' > /dev/null; then
    printf '%s\n' "$report"
    fail "systemd-analyze verify reported problems"
  fi
  echo "check-package: systemd-analyze verify passed"
  # The exposure score of the confinement (0 best, 10 worst): at most 2.0.
  if report="$(systemd-analyze security --offline=true "$root/verify/tarnwick-server.service" 2>&1)"; then
    score="$(printf '%s\n' "$report" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
    [ -n "$score" ] || { printf '%s\n' "$report"; fail "systemd-analyze security gave no score"; }
    awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "the unit's exposure score $score is above 2.0"
    echo "check-package: systemd-analyze security scores the unit $score"
  else
    echo "check-package: systemd-analyze security cannot rate units offline here, score not checked"
  fi
else
  echo "check-package: systemd-analyze not available, unit not verified"
fi
echo "check-package: ok"
