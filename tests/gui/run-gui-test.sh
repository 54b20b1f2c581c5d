#!/usr/bin/env bash
# Runs one GUI test program with a virtual X server and a D-Bus session bus of
# its own, so that GUI test binaries run side by side (ctest -j) without
# seeing each other's windows, input or accessibility trees, and nothing of
# the user's desktop (settings, theme, recent files) reaches them.
#   run-gui-test.sh PROGRAM [ARGS...]
# The locale, time zone and renderer pins come from the test's environment
# (bvt_add_gui_test); this script only adds what depends on its own server.
set -uo pipefail

# A network namespace of its own as well: the program under test broadcasts
# discovery probes and listens on the converters' port (25000) like every
# copy of it, and GUI test binaries running side by side must not find each
# other's emulated converters (nor disturb the library's own tests).
# And a folder of the X servers' sockets of its own (a mount namespace with
# its own /tmp/.X11-unix): every virtual X server here takes display :0, the
# first free one in its network namespace, and puts the socket file of :0
# in place of any other server's. A program in this network namespace
# reaches its server through the server's abstract socket, which is this
# namespace's alone; one in a network namespace of its own (as
# scripts/run-demo.sh makes) has only the file, and would meet another
# test's server there.
if [ -z "${BVT_GUI_NETNS:-}" ]; then
  export BVT_GUI_NETNS=1
  map=()
  [ "$(id -u)" = 0 ] || map=(--map-root-user)
  [ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix
  exec unshare --net --mount "${map[@]}" -- bash -c \
    'ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$@"' netns "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/bvt-gui.XXXXXX") || exit 1
xpid=""
cleanup() {
  if [ -n "$xpid" ]; then
    kill "$xpid" 2>/dev/null
    wait "$xpid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# Only clients holding this cookie may connect. The server accepts every
# entry of its authority file; the client needs one for the display number
# the server picks, added once it is known.
cookie=$(mcookie)
touch "$work/server.auth" "$work/client.auth"
xauth -q -f "$work/server.auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie"

# -displayfd lets the server pick a free display and write its number once it
# accepts connections; the pipe ends early if the server dies first. A server
# that dies at start (rarely, on a loaded machine, its keyboard map fails to
# compile) is started again, at most three times.
mkfifo "$work/display"
display=""
for attempt in 1 2 3; do
  Xvfb -displayfd 3 -auth "$work/server.auth" -nolisten tcp -noreset \
    -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.log" &
  xpid=$!
  read -r -t 30 display <"$work/display" || true
  [[ "$display" =~ ^[0-9]+$ ]] && break
  kill "$xpid" 2>/dev/null
  wait "$xpid" 2>/dev/null
  xpid=""
  echo "run-gui-test: Xvfb did not start (attempt $attempt):" >&2
  cat "$work/xvfb.log" >&2
done
if ! [[ "$display" =~ ^[0-9]+$ ]]; then
  exit 1
fi

export DISPLAY=":$display"
export XAUTHORITY="$work/client.auth"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$cookie"

# The test keyboard (US and Russian letters), before any program reads the
# keyboard map; -noreset keeps it when the last client leaves.
if ! xkbcomp -w0 "$(dirname "$0")/test-keyboard.xkb" "$DISPLAY" 2>"$work/xkbcomp.log"; then
  echo "run-gui-test: the test keyboard could not be loaded:" >&2
  cat "$work/xkbcomp.log" >&2
  exit 1
fi

# A private home for everything the toolkit reads or writes per user.
mkdir -p "$work/home" "$work/config" "$work/data" "$work/state" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime"

# The bus is started after the display is known: the accessibility bus that
# the session bus starts on demand publishes itself on that display.
dbus-run-session -- "$@"
