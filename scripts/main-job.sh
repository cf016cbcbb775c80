#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine (as root): installs what is
# needed, builds smtp-notify, starts a local SMTP receiver on loopback,
# stores it as the server, adds a recipient, sets a brand, sends a branded
# notification (kept in the outbox until the receiver accepted it) and shows
# the outbox, renders the received message to a picture and shows where
# both are. The receiver is stopped on exit. Exits non-zero when the message
# did not arrive.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh

build=${LIBSMTP_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLIBSMTP_BUILD_TESTS=OFF -DLIBSMTP_BUILD_BENCH=OFF -DLIBSMTP_BUILD_TOOLS=ON
cmake --build "$build" --target smtp-notify -j "$(nproc)"
tool="$here/$build/tools/smtp-notify"

out="$here/out/main-job"
rm -rf "$out"
mkdir -p "$out"
db="$out/notify.db"

# The receiver: Debian's aiosmtpd, never the python3 of PATH. It ends when
# its standard input closes, so it cannot outlive this script.
coproc RECEIVER { exec /usr/bin/python3 "$here/tests/smtp_server.py" --dir "$out/mail" --log "$out/dialogue.log"; }
receiver_pid=$RECEIVER_PID
receiver_in=${RECEIVER[1]}
stop_receiver() {
  # End of input stops it; SIGTERM only when it does not end by itself.
  exec {receiver_in}>&- 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$receiver_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$receiver_pid" 2>/dev/null || true
  wait "$receiver_pid" 2>/dev/null || true
}
trap stop_receiver EXIT

read -r -t 30 word port <&"${RECEIVER[0]}" || true
if [ "${word:-}" != PORT ] || [ -z "${port:-}" ]; then
  echo "main-job: the SMTP receiver did not start" >&2
  exit 1
fi
echo "SMTP receiver on 127.0.0.1:$port"

"$tool" --db "$db" settings set --server 127.0.0.1 --port "$port" --user panel@example.org \
  --connection TCP --auth NONE
"$tool" --db "$db" recipients add ops@example.org --name "Operations"
"$tool" --db "$db" brand set VARNEK
"$tool" --db "$db" settings show
# Kept in the outbox (notify.db.outbox) before its first attempt; exit 0 once
# the receiver accepted it (75 would mean it waits there for a retry).
"$tool" --db "$db" send --subject "Boiler pressure low" \
  --text "<p>The boiler pressure fell below 1.0 bar at $(date '+%H:%M').</p>"
# Where it is: ID, STATE, ATTEMPTS, NEXT, SUBJECT.
"$tool" --db "$db" outbox list

# The receiver writes <n>.json once <n>.eml is complete.
for _ in $(seq 1 300); do
  [ -f "$out/mail/1.json" ] && break
  sleep 0.1
done
if [ ! -f "$out/mail/1.json" ]; then
  echo "main-job: the notification did not arrive" >&2
  exit 1
fi
eml="$out/mail/1.eml"

# The HTML part as Python's email package reads it, rendered like preview --png.
/usr/bin/python3 "$here/tests/mailcheck.py" "$eml" \
  | /usr/bin/python3 -c 'import json, sys; sys.stdout.write(json.load(sys.stdin)["html"] or "")' \
  > "$out/notification.html"
profile=$(mktemp -d)
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --hide-scrollbars --window-size=800,900 \
  --user-data-dir="$profile" "${sandbox[@]}" --screenshot="$out/notification.png" \
  "file://$out/notification.html" >/dev/null 2>&1 || true
rm -rf "$profile"

echo "received message: $eml"
if [ -s "$out/notification.png" ]; then
  echo "rendered picture: $out/notification.png"
else
  echo "main-job: chromium rendered no picture (the message did arrive)" >&2
fi
