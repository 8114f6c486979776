#!/usr/bin/env bash
# The runner on a private X display: its window "Tevano" appears only with a drawn screen, the
# registration screen of a device without a branch; closing it ends the runner with 0. Without
# its app library the runner ends with 1. The build has no backend clients (connection errors
# only), so nothing leaves the machine.
#   runner_test.sh RUNNER WINDOW_TOOL
set -euo pipefail
runner=$1
tool=$2

work=$(mktemp -d)
xvfb_pid=""
runner_pid=""
cleanup() {
  [ -n "$runner_pid" ] && kill "$runner_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A free display number of our own.
for n in $(seq 120 199); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=":$n"; break; }
done
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=$display
for _ in $(seq 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done

export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime XDG_DATA_HOME=$work/data
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export QT_QUICK_BACKEND=software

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

# Without data/app.so the engine cannot make its view.
mkdir -p "$work/bare"
cp "$runner" "$work/bare/tevano"
set +e
"$work/bare/tevano" >"$work/bare.log" 2>&1
rc=$?
set -e
[ "$rc" = 1 ] || fail "exit code $rc without the app library"
grep -q "app library" "$work/bare.log" || fail "no report of the missing app library"
echo "runner: window, registration screen, clean close, exit 1 without its app library"
