#!/usr/bin/env bash
# Starts the local backend on 127.0.0.1 and keeps it running until Ctrl-C, SIGTERM, or the end of
# the --parent process (or of standard input, with --stdin):
#   Firestore emulator        :8080   (the machine image's, Java 17)
#   Authentication emulator   :9099   (firebase-tools)
#   HTTPS functions           :5001   http://127.0.0.1:5001/demo-tevano/us-central1/
#   realtime database         :9000   http://127.0.0.1:9000/?ns=demo-tevano
#   SNTP responder            UDP :1123 (the app's TEVANO_NTP_PORT)
#   media server              :9199   signed links only
# seeded with the sample business (the branch codes are printed). Once ready, STATE/backend.json
# and STATE/backend.env list every host, port and URL.
#   --state DIR          state folder (default build/local-backend, or $TEVANO_BACKEND_STATE)
#   --free-ports         free ports of 127.0.0.1 instead of the ones above (tests)
#   --ntp-port N, --media-port N
#   --media-cache DIR    where the made media are kept (default STATE/media)
#   --url-lifetime S     lifetime of a signed media link in seconds (default 3600)
#   --parent PID         stop when that process ends
#   --stdin              stop when standard input closes
#   --stop               stop what an earlier run in STATE left running
#   --peer ACTION NAME   for fault tests, ask the running backend of STATE to stop, start or
#                        restart one peer (firestore, realtime, sntp, media, firebase), or to
#                        silence or answer with the SNTP responder; a restarted Firestore
#                        emulator comes back seeded from its export with what it held
set -euo pipefail
exec node "$(cd "$(dirname "$0")" && pwd)/local-backend.js" "$@"
