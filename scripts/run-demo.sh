#!/usr/bin/env bash
# Tries tolva-demo without any hardware: installs what is missing, builds the
# program and the device emulator, and starts both inside a private network
# namespace (only loopback up, so nothing the program broadcasts or listens on
# leaves it). The emulated converter is an IP converter in client mode calling
# in on the program's listening port, with three lived-in controllers behind
# it (keys, events, information lines, extended state); every few seconds one
# of them reports a passage through the emulator's control channel.
#   scripts/run-demo.sh
# Closing the program's window ends everything. With real converters run the
# built program alone instead: build/demo/app/shell/tolva-demo (README.md,
# "tolva-demo with real converters", builds it without this script).
#
# BVT_DEMO_BUILD=<tree> takes tolva-demo and tolva-emu from a tree already
# built (build/normal of the test command, say) as they are: nothing is
# installed, configured or built, and nothing is written into the tree
# (the program keeps its settings and log in the user's folders when it may
# not write beside itself).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Where the program can only be used with real converters: the program to
# run once it is there, else the commands of README.md that build it (with
# the options of the build below, so that this script rebuilds nothing of
# it later).
real_converters() {
  local demo="${BVT_DEMO_BUILD:-$root/build/demo}/app/shell/tolva-demo"
  echo "With real converters, run the program itself (it searches the USB serial" >&2
  if [ -x "$demo" ]; then
    echo "ports, broadcasts on the local network and listens on TCP port 25000):" >&2
    echo "  $demo" >&2
    return
  fi
  echo "ports, broadcasts on the local network and listens on TCP port 25000)." >&2
  cat >&2 <<EOF
It is not built yet; README.md ("tolva-demo with real converters") builds and starts it:
  cd $root
  scripts/install-deps.sh app
  cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \\
    -DBVT_BUILD_TESTS=OFF -DBVT_BUILD_BENCHMARKS=OFF -DBVT_UNITY_BUILD=ON
  cmake --build build/demo --target tolva-demo
  build/demo/app/shell/tolva-demo
EOF
}

# What cannot be had here is said before anything is installed or built.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); run it in a desktop session." >&2
  exit 1
fi

# The namespaces. Bringing up the namespace's loopback needs root in it: a
# normal user gets that from a user namespace mapping the user to root. The
# programs must not run as that root, though: the accessibility bus refuses
# a client that says it is root while the kernel tells it the client is the
# user (the toolkit says so in a critical warning, and a screen reader never
# sees the program), and whatever looks its user up in the account database
# (the graphics driver's shader cache) gets root's home.
# So once the loopback is up, a second user namespace inside the first maps
# root back to the user's own uid and gid, and the emulator, the passages
# and the program run in it as the user, with no capability left in either
# namespace. Root needs neither.
uid=$(id -u)
gid=$(id -g)
if [ "$uid" = 0 ]; then
  netns=(unshare --net)
  as_user=()
else
  netns=(unshare --net --map-root-user)
  as_user=(unshare --user --map-user="$uid" --map-group="$gid")
fi
if ! "${netns[@]}" -- "${as_user[@]}" ${as_user:+--} true 2>/dev/null; then
  echo "run-demo: a private network namespace cannot be made here: ${netns[*]}${as_user:+ (with ${as_user[*]} inside)}" >&2
  echo "was refused (unprivileged user namespaces may be switched off, or a container forbids" >&2
  echo "them), so the emulated converter is not started: it must not meet the real network." >&2
  real_converters
  exit 1
fi

if [ -n "${BVT_DEMO_BUILD:-}" ]; then
  build=$(cd "$BVT_DEMO_BUILD" && pwd)
else
  build="$root/build/demo"
  "$root/scripts/install-deps.sh" app
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBVT_BUILD_TESTS=OFF -DBVT_BUILD_BENCHMARKS=OFF -DBVT_UNITY_BUILD=ON >/dev/null
  cmake --build "$build" --target tolva-demo tolva-emu -j "$(nproc)"
fi

demo="$build/app/shell/tolva-demo"
emu="$build/tools/emulator/tolva-emu"
for p in "$demo" "$emu"; do
  if [ ! -x "$p" ]; then
    echo "run-demo: $p is not there: build tolva-demo and tolva-emu in $build first." >&2
    exit 1
  fi
done

# Everything below runs in the namespaces, as the user: the emulator, the
# passages and the program. The display and the session bus are reached
# through their socket files, which a network namespace does not hide.
inner=$(cat <<'EOF'
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/tolva-demo-run.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The emulator reads control commands from its standard input, a pipe kept
# open by this shell; its replies and its summary go to a file.
mkfifo "$work/control"
"$EMU" --client=25000 --model 7 --serial 4321 --version 2.4.1 --mode advanced \
  --ctr model=2,sn=1101,addr=2,lines="Entrance A|Floor 2" \
  --ctr model=7,sn=1102,addr=3,lines="Store room" \
  --ctr model=5,sn=1103,addr=4,lines="Gate|Turnstile 1" \
  <"$work/control" >"$work/emu.out" 2>&1 &
pids+=($!)
exec 3>"$work/control"
for _ in $(seq 100); do
  grep -qx ready "$work/emu.out" && break
  if ! kill -0 "${pids[0]}" 2>/dev/null; then cat "$work/emu.out" >&2; exit 1; fi
  sleep 0.1
done
grep -qx ready "$work/emu.out" || { echo "run-demo: the emulator did not start" >&2; cat "$work/emu.out" >&2; exit 1; }

# Now and then a passage: a key of the first cells of bank 0 at one of the
# controllers, in or out. Ended, it ends its pause too, so nothing of the
# run is left behind.
(
  nap=""
  trap '[ -z "$nap" ] || kill "$nap" 2>/dev/null; exit 0' TERM
  serials=(1101 1102 1103)
  while :; do
    sleep 7 &
    nap=$!
    wait "$nap"
    sn=${serials[RANDOM % 3]}
    dir=in; (( RANDOM % 2 )) && dir=out
    echo "passage $sn 0 $(( RANDOM % 5 )) $dir" >&3 || exit 0
  done
) &
pids+=($!)

# The program is single-instance per session bus; a bus reached by an
# abstract socket is out of reach here, and then it gets one of its own.
case "${DBUS_SESSION_BUS_ADDRESS:-}" in
  unix:path=*) "$DEMO" ;;
  *) if command -v dbus-run-session >/dev/null; then dbus-run-session -- "$DEMO"; else "$DEMO"; fi ;;
esac
EOF
)

echo "Starting tolva-demo with an emulated converter (client mode, serial number 4321) and"
echo "controllers 1101, 1102 and 1103 in a private network namespace; close the window to end."
EMU="$emu" DEMO="$demo" exec "${netns[@]}" -- bash -c 'ip link set lo up && exec "$@"' run-demo \
  "${as_user[@]}" ${as_user:+--} bash -c "$inner"
