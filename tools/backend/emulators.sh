#!/usr/bin/env bash
# Starts and stops the local backend's emulators for the tests, on free ports of 127.0.0.1.
#   emulators.sh start DIR   starts them; once ready DIR/auth_host holds the Authentication
#                            emulator's "127.0.0.1:PORT" and DIR/database_url the realtime
#                            database's URL, DIR/firestore_host the Firestore emulator's
#                            "127.0.0.1:PORT"
#   emulators.sh start-firestore DIR | stop-firestore DIR
#                            a Firestore emulator of its own in DIR, for a test that restarts it
#   emulators.sh restart-firestore DIR
#                            stops the Firestore emulator of DIR and starts it again on its port
#                            (its data is gone: it keeps nothing on disk)
#   emulators.sh stop DIR    stops what `start DIR` started (also after a failed start)
# Every wait is bounded; a start that does not come up is stopped and fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
command="${1:?start or stop}"
dir="${2:?state folder}"
ready_wait_s=90
stop_wait_s=15

free_port() {
  # Outside the kernel's own range: a peer binds it a moment later (lib/ports.js).
  node -e 'require(process.argv[1]).freePort().then((p) => console.log(p))' "$here/lib/ports.js"
}

listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

stop_one() {
  local name="$1"
  [ -f "$dir/$name.pid" ] || return 0
  local pid
  pid="$(cat "$dir/$name.pid")"
  # Each peer runs in a session of its own: end its whole process group.
  kill -TERM -- "-$pid" 2>/dev/null || true
  for _ in $(seq 1 $((stop_wait_s * 10))); do
    kill -0 -- "-$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  rm -f "$dir/$name.pid"
}

stop() {
  stop_one auth
  stop_one realtime
  stop_one firestore
  rm -f "$dir/auth_host" "$dir/database_url" "$dir/firestore_host" "$dir/firestore_port"
}

firestore_jar=/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud-firestore-emulator.jar

start_firestore() {
  local port="$1"
  [ -f "$firestore_jar" ] || { echo "no Cloud Firestore emulator at $firestore_jar" >&2; return 1; }
  echo "$port" > "$dir/firestore_port"
  (cd "$dir" && exec setsid java -Duser.language=en -cp "$firestore_jar" \
      com.google.cloud.datastore.emulator.firestore.CloudFirestore start \
      --host=127.0.0.1 --port="$port" > "$dir/firestore.log" 2>&1 < /dev/null) &
  echo $! > "$dir/firestore.pid"
  for _ in $(seq 1 $((ready_wait_s * 10))); do
    if listening "$port" && grep -q "Dev App Server is now running" "$dir/firestore.log"; then
      echo "127.0.0.1:$port" > "$dir/firestore_host"
      echo "Firestore emulator on 127.0.0.1:$port"
      return 0
    fi
    kill -0 "$(cat "$dir/firestore.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "the Firestore emulator did not start:" >&2
  tail -n 30 "$dir/firestore.log" >&2 || true
  return 1
}

start_realtime() {
  (cd "$dir" && exec setsid node "$here/realtime-server.js" 0 > "$dir/realtime.log" 2>&1 < /dev/null) &
  echo $! > "$dir/realtime.pid"
  for _ in $(seq 1 $((ready_wait_s * 10))); do
    local port
    port="$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$dir/realtime.log")"
    if [ -n "$port" ]; then
      echo "http://127.0.0.1:$port/?ns=demo-tevano" > "$dir/database_url"
      echo "realtime database on 127.0.0.1:$port"
      return 0
    fi
    kill -0 "$(cat "$dir/realtime.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "the realtime database server did not start:" >&2
  tail -n 30 "$dir/realtime.log" >&2 || true
  return 1
}

case "$command" in
  start)
    [ -x "$here/node_modules/.bin/firebase" ] || {
      echo "tools/backend has no npm packages: run scripts/bootstrap" >&2
      exit 1
    }
    mkdir -p "$dir"
    stop
    start_realtime || { stop; exit 1; }
    start_firestore "$(free_port)" || { stop; exit 1; }
    auth_port="$(free_port)"
    hub_port="$(free_port)"
    logging_port="$(free_port)"
    cat > "$dir/firebase.json" <<JSON
{"emulators": {"auth": {"host": "127.0.0.1", "port": $auth_port},
               "hub": {"host": "127.0.0.1", "port": $hub_port},
               "logging": {"host": "127.0.0.1", "port": $logging_port},
               "ui": {"enabled": false}}}
JSON
    (cd "$dir" && CI=true exec setsid "$here/node_modules/.bin/firebase" emulators:start \
        --only auth --project demo-tevano --config "$dir/firebase.json" \
        > "$dir/auth.log" 2>&1 < /dev/null) &
    echo $! > "$dir/auth.pid"
    for _ in $(seq 1 $((ready_wait_s * 10))); do
      if listening "$auth_port" && grep -q "All emulators ready" "$dir/auth.log"; then
        echo "127.0.0.1:$auth_port" > "$dir/auth_host"
        echo "Authentication emulator on 127.0.0.1:$auth_port"
        exit 0
      fi
      kill -0 "$(cat "$dir/auth.pid")" 2>/dev/null || break
      sleep 0.1
    done
    echo "the Authentication emulator did not start:" >&2
    tail -n 30 "$dir/auth.log" >&2 || true
    stop
    exit 1
    ;;
  stop)
    stop
    ;;
  start-firestore)
    mkdir -p "$dir"
    stop_one firestore
    start_firestore "$(free_port)" || { stop_one firestore; exit 1; }
    ;;
  stop-firestore)
    stop_one firestore
    rm -f "$dir/firestore_host" "$dir/firestore_port"
    ;;
  restart-firestore)
    port="$(cat "$dir/firestore_port")"
    stop_one firestore
    start_firestore "$port"
    ;;
  *)
    echo "usage: $0 start|stop|start-firestore|stop-firestore|restart-firestore DIR" >&2
    exit 2
    ;;
esac
