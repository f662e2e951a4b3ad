#!/usr/bin/env bash
# The demo path of scripts/run --demo, piece by piece: the stand-in HFSQL driver registered in a private
# folder, the sample source made, the backend started with that folder only, and one migration of every
# sample table into SQLite, checked value by value.
# Usage: demo_test.sh <repository> <corvane-backend> <libcvx_hfsql_standin.so>
set -euo pipefail
repo="$1"
backend="$2"
driver="$3"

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
mkdir -m 700 "$work/config" "$work/runtime"

source_file="$("$repo/scripts/demo-source" "$driver" "$work/demo")"
env -u CVX_SEALING_KEY -u CVX_PORT -u CVX_DB_PATH ODBCSYSINI="$work/demo" XDG_CONFIG_HOME="$work/config" \
  XDG_RUNTIME_DIR="$work/runtime" "$backend" 2>"$work/backend.err" &
pid=$!
for _ in $(seq 200); do
  [ -s "$work/runtime/corvane.port" ] && [ "$(wc -l <"$work/runtime/corvane.port")" -ge 2 ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/backend.err" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 1p "$work/runtime/corvane.port")
token=$(sed -n 2p "$work/runtime/corvane.port")
api="http://127.0.0.1:$port/api"
auth=(-sS --fail-with-body -H "Authorization: Bearer $token" -H 'Content-Type: application/json')

source_id=$(curl "${auth[@]}" "$api/connections/" -d "$(jq -nc --arg db "$source_file" \
  '{name: "Démo HFSQL", sgbd_type: "hfsql", hfsql_mode: "client_server", host: "localhost", port: 4900,
    username: "admin", database_name: $db}')" | jq -r .id)
tested=$(curl "${auth[@]}" -X POST "$api/connections/$source_id/test")
[ "$(jq -r .success <<<"$tested")" = true ] || { echo "connection test: $tested" >&2; exit 1; }
dest_id=$(curl "${auth[@]}" "$api/connections/" -d "$(jq -nc --arg db "$work/dest.db" \
  '{name: "Démo SQLite", sgbd_type: "sqlite", database_name: $db}')" | jq -r .id)

model=$(curl "${auth[@]}" "$api/models/" -d "$(jq -nc --arg s "$source_id" --arg d "$dest_id" \
  '{name: "Démo", source_connection_id: $s, dest_connection_id: $d,
    tables: [("client", "produit", "commande", "ligne_commande") | {table_name: ., create_table: true}]}')")
model_id=$(jq -r .id <<<"$model")
preflight=$(curl "${auth[@]}" "$api/models/$model_id/destination-preflight" \
  -d "{\"model_version\":$(jq .version <<<"$model")}")
job_id=$(curl "${auth[@]}" "$api/jobs/" -d "$(jq -c --arg m "$model_id" '{model_id: $m,
  model_version: .data.model_version, preflight_token: .data.preflight_token, plan_hash: .data.plan_hash,
  launch_request_id: "demo"}' <<<"$preflight")" | jq -r .id)

job=""
for _ in $(seq 600); do
  job=$(curl "${auth[@]}" "$api/jobs/$job_id")
  case "$(jq -r .status <<<"$job")" in pending | running) sleep 0.1 ;; *) break ;; esac
done

failures=0
check() {  # check <what> <expected> <actual>
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s:\n  expected [%s]\n  got      [%s]\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}
q() { sqlite3 -separator '|' "$work/dest.db" "$1"; }
check "job" "completed 13 13 validated" \
  "$(jq -r '"\(.status) \(.total_rows_read) \(.total_rows_written) \(.outcome.code)"' <<<"$job")"
check "memo" $'1|Client depuis 2009.\nLivraison avant 7 h, porte de service.\n2|\n3|Règlement à 30 jours ; remise « fidélité » de 5 %.' \
  "$(q 'SELECT IDClient, Remarques FROM client ORDER BY 1')"
check "monetary" "1250.75|-42.1|0" "$(q 'SELECT group_concat(Solde, "|") FROM (SELECT Solde FROM client ORDER BY IDClient)')"
check "date and time with fractions" $'2024-03-04 06:45:12.125000\n2024-03-05 14:02:00.500000\n2024-03-11 23:59:59.999000' \
  "$(q 'SELECT Horodatage FROM commande ORDER BY IDCommande')"
check "binary" $'1|89504E470D0A1A0A0000000D49484452|00FF10AB\n2||0000002A\n3|FFD8FFE000104A464946|' \
  "$(q 'SELECT IDProduit, hex(Photo), hex(Code) FROM produit ORDER BY 1')"
if [ "$failures" -ne 0 ]; then
  jq . <<<"$job" >&2
  exit 1
fi
echo "demo: the sample HFSQL source moved into SQLite through the stand-in driver"
