#!/usr/bin/env bash
# Runs the shell blocks of the API walkthrough page, as a reader would paste them, against a backend started
# here on a private data folder, then checks what they left behind.
# Usage: walkthrough_test.sh <corvane-backend> <docs/api.md>
set -euo pipefail
backend="$1"
page="$2"
for tool in curl jq sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
pid=""
finish() {
  # The backend is stopped and waited for before its folder goes, so that nothing writes there any more.
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
mkdir -m 700 "$work/config" "$work/runtime" "$work/reader" "$work/no-odbc"

# An ODBC configuration that registers no driver: the HFSQL connection test below has none to load.
env -u CVX_SEALING_KEY -u CVX_PORT -u CVX_DB_PATH ODBCSYSINI="$work/no-odbc" XDG_CONFIG_HOME="$work/config" \
  XDG_RUNTIME_DIR="$work/runtime" "$backend" 2>"$work/backend.err" &
pid=$!
for _ in $(seq 200); do
  [ -s "$work/runtime/corvane.port" ] && [ "$(wc -l <"$work/runtime/corvane.port")" -ge 2 ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/backend.err" >&2; exit 1; }
  sleep 0.1
done

# The page's ```sh blocks, in order, as one script.
awk '/^```sh$/ {on = 1; next} /^```$/ {on = 0} on' "$page" >"$work/page.sh"
[ -s "$work/page.sh" ] || { echo "no shell block in $page" >&2; exit 1; }

cd "$work/reader"
XDG_RUNTIME_DIR="$work/runtime" timeout 120 bash -euo pipefail "$work/page.sh" >"$work/out.txt" 2>&1 || {
  echo "the page's commands failed:" >&2
  cat "$work/out.txt" >&2
  exit 1
}

failures=0
check() {  # check <what> <expected> <actual>
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: expected [$2], got [$3]" >&2
    failures=$((failures + 1))
  fi
}
check "first event" '{"type":"auth_ok"}' "$(head -n 1 events.log)"
check "completion" 'completed 3 2' "$(jq -r 'select(.type == "completion") | "\(.status) \(.total_rows_read) \(.total_rows_written)"' events.log)"
check "rejected row replayed" '{"replayed":1,"failed":0}' "$(grep -F '"replayed":' "$work/out.txt")"
check "destination after the replay" $'1|Durand|10.5\n2|Martin|-3.25\n3|Petit|' \
  "$(sqlite3 destination.db 'SELECT * FROM client ORDER BY id;')"
check "rejected row's reason" 'duplicate_key' "$(grep -F '"category":' "$work/out.txt" | jq -r .category)"

# Beyond the page: an HFSQL connection tested on a machine without the driver names the driver, not the server.
port=$(sed -n 1p "$work/runtime/corvane.port")
auth=(-sS -H "Authorization: Bearer $(sed -n 2p "$work/runtime/corvane.port")" -H 'Content-Type: application/json')
hfsql_id=$(curl "${auth[@]}" "http://127.0.0.1:$port/api/connections/" -d '{"name":"Sans pilote","sgbd_type":"hfsql",
  "hfsql_mode":"client_server","host":"localhost","port":4900,"username":"admin","database_name":"ventes"}' | jq -r .id)
check "HFSQL without its driver" \
  '{"success":false,"error":"Pilote ODBC introuvable ou mal configuré sur cette machine (pilote recherché : HFSQL)."}' \
  "$(curl "${auth[@]}" -X POST "http://127.0.0.1:$port/api/connections/$hfsql_id/test")"
if [ "$failures" -ne 0 ]; then
  cat "$work/out.txt" >&2
  exit 1
fi
echo "walkthrough: every command of $page ran and left the expected state"
