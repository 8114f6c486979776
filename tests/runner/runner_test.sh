#!/usr/bin/env bash
# The runner on a private X display, against the local backend's emulators: its window
# "Tevano" appears only with a drawn screen, the registration screen of a device without a
# branch; closing it ends the runner with 0, also with a
# session bus that never answers; the store is the user's alone, and a store folder
# that cannot be made stops start-up. Without its app library the runner ends with 1.
# The backend settings come from the environment, so nothing leaves the machine.
#   runner_test.sh RUNNER WINDOW_TOOL BACKEND_DIR
# BACKEND_DIR is the folder of a started tools/backend/emulators.sh.
set -euo pipefail
runner=$1
tool=$2
backend=$3

work=$(mktemp -d)
xvfb_pid=""
runner_pid=""
bus_pid=""
cleanup() {
  [ -n "$runner_pid" ] && kill "$runner_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A free display number of our own.
for n in $(seq 120 199); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=":$n"; break; }
done
# -noreset: by default the server resets when its last client goes, and a client that connects
# meanwhile (the next runner) is refused.
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=$display
for _ in $(seq 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done

export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime XDG_DATA_HOME=$work/data
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export QT_QUICK_BACKEND=software

# The local backend's project, its emulators' hosts, an SNTP port nobody answers on and a store
# of this run's own.
[ -s "$backend/auth_host" ] && [ -s "$backend/database_url" ] ||
  { echo "FAIL: the emulators in $backend are not up" >&2; exit 1; }
export TEVANO_FIREBASE_API_KEY=local-api-key
export TEVANO_FIREBASE_APP_ID=1:000000000000:web:0000000000000000
export TEVANO_FIREBASE_MESSAGING_SENDER_ID=000000000000
export TEVANO_FIREBASE_PROJECT_ID=demo-tevano
export TEVANO_FIREBASE_AUTH_DOMAIN=demo-tevano.firebaseapp.com
export TEVANO_FIREBASE_DATABASE_URL="$(cat "$backend/database_url")"
export TEVANO_FIREBASE_STORAGE_BUCKET=demo-tevano.appspot.com
export TEVANO_FIREBASE_MEASUREMENT_ID=G-LOCAL0000
export TEVANO_AUTH_EMULATOR_HOST="$(cat "$backend/auth_host")"
export TEVANO_FUNCTIONS_BASE_URL=http://127.0.0.1:9/demo-tevano/us-central1/
export TEVANO_NTP_HOST=127.0.0.1 TEVANO_NTP_PORT=9
export TEVANO_STORE_DIR=$work/store

fail() { echo "FAIL: $*" >&2; exit 1; }

"$runner" >"$work/runner.log" 2>&1 &
runner_pid=$!
for _ in $(seq 300); do "$tool" find Tevano && break; sleep 0.1; done
"$tool" find Tevano || { cat "$work/runner.log" >&2; fail "no window titled Tevano"; }

# The top of the registration screen is its pale green tint; the other screens are grey-blue.
# The X server holds the pixels once the mapped window has been painted.
top=""
for _ in $(seq 100); do
  top=$("$tool" pixel Tevano 640 4 || true)
  [ "$top" = "DDF8E6" ] && break
  sleep 0.1
done
[ "$top" = "DDF8E6" ] || { cat "$work/runner.log" >&2; fail "top pixel $top is not the registration screen's"; }

# Asked again each second: on a display without a window manager an idle xcb client may miss
# the first request.
for _ in $(seq 30); do
  "$tool" close Tevano || true
  for _ in $(seq 10); do kill -0 "$runner_pid" 2>/dev/null || break 2; sleep 0.1; done
done
if kill -0 "$runner_pid" 2>/dev/null; then
  cat "$work/runner.log" >&2
  fail "still running 30 s after its window was closed"
fi
set +e
wait "$runner_pid"
rc=$?
set -e
runner_pid=""
[ "$rc" = 0 ] || { cat "$work/runner.log" >&2; fail "exit code $rc after closing"; }
if grep -q "start-up failed\|run settings are not usable" "$work/runner.log"; then
  cat "$work/runner.log" >&2
  fail "start-up failed"
fi

# A session bus that takes every connection and never says a word: libdbus would wait on it
# without end, and with it Qt's D-Bus thread, which the UI thread (Qt's accessibility bridge) and
# the exit wait for. The window still comes, and closing it still ends the runner with 0.
node -e '
  const net = require("node:net");
  net.createServer((c) => { c.on("data", () => {}); c.on("error", () => {}); })
    .listen(process.argv[1], () => console.log("listening"));
' "$work/silent-bus" >"$work/silent-bus.log" 2>&1 &
bus_pid=$!
for _ in $(seq 100); do grep -q listening "$work/silent-bus.log" && break; sleep 0.1; done
DBUS_SESSION_BUS_ADDRESS=unix:path=$work/silent-bus "$runner" >"$work/silent.log" 2>&1 &
runner_pid=$!
for _ in $(seq 300); do "$tool" find Tevano && break; sleep 0.1; done
"$tool" find Tevano || { cat "$work/silent.log" >&2; fail "no window with a session bus that never answers"; }
for _ in $(seq 30); do
  "$tool" close Tevano || true
  for _ in $(seq 10); do kill -0 "$runner_pid" 2>/dev/null || break 2; sleep 0.1; done
done
if kill -0 "$runner_pid" 2>/dev/null; then
  cat "$work/silent.log" >&2
  fail "still running 30 s after its window was closed, with a session bus that never answers"
fi
set +e
wait "$runner_pid"
rc=$?
set -e
runner_pid=""
[ "$rc" = 0 ] || { cat "$work/silent.log" >&2; fail "exit code $rc after closing, with a silent session bus"; }
kill "$bus_pid" 2>/dev/null || true
wait "$bus_pid" 2>/dev/null || true
bus_pid=""

# The store that holds the device's sign-in is this user's alone.
[ "$(stat -c %a "$work/store")" = 700 ] || fail "the store's folder is $(stat -c %a "$work/store")"
if [ -e "$work/store/store.json" ]; then
  [ "$(stat -c %a "$work/store/store.json")" = 600 ] || fail "store.json is not 0600"
fi

# A store folder that cannot be made stops start-up with the failure notice, the debug line
# naming the store, not the network.
echo x >"$work/blocker"
TEVANO_STORE_DIR=$work/blocker/store "$runner" >"$work/blocked.log" 2>&1 &
runner_pid=$!
for _ in $(seq 100); do grep -q "start-up failed" "$work/blocked.log" && break; sleep 0.1; done
grep -q "start-up failed: cannot create the folder $work/blocker/store" "$work/blocked.log" ||
  { cat "$work/blocked.log" >&2; fail "no start-up failure naming the store's folder"; }
for _ in $(seq 300); do "$tool" find Tevano && break; sleep 0.1; done
"$tool" find Tevano || { cat "$work/blocked.log" >&2; fail "no window with the failure notice"; }
for _ in $(seq 30); do
  "$tool" close Tevano || true
  for _ in $(seq 10); do kill -0 "$runner_pid" 2>/dev/null || break 2; sleep 0.1; done
done
kill -0 "$runner_pid" 2>/dev/null && fail "still running after its failure window was closed"
wait "$runner_pid" || true
runner_pid=""

# Without data/app.so the engine cannot make its view.
mkdir -p "$work/bare"
cp "$runner" "$work/bare/tevano"
set +e
"$work/bare/tevano" >"$work/bare.log" 2>&1
rc=$?
set -e
[ "$rc" = 1 ] || fail "exit code $rc without the app library"
grep -q "app library" "$work/bare.log" || fail "no report of the missing app library"
echo "runner: window, registration screen over the emulators, clean close (a silent session bus too), an owner-only store, the failure notice for a store that cannot be made, exit 1 without its app library"
