#!/usr/bin/env bash
# The quick start: installs what is missing, builds the library, the example
# daemon (door-registry) and the command-line caller (apiutil-call), starts
# the daemon in a temporary directory, calls every action with apiutil-call
# in every answer format and with curl over the Unix socket and TCP
# (including a -F upload), checks each answer and apiutil-call's exit
# statuses, and stops the daemon.  JOBS sets the build's parallel jobs
# (default: every core).  Exits non-zero on the first build failure or after
# any wrong answer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build=build/quickstart
echo "== build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPIUTIL_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target door-registry apiutil-call
daemon_bin=$build/examples/door-registry/door-registry
call_bin=$build/tools/apiutil-call/apiutil-call

tmp=$(mktemp -d "${TMPDIR:-/tmp}/door-quickstart.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

transfer=$tmp/run/doord.sock
http=$tmp/run/doord-http.sock
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
tcp=http://127.0.0.1:$port

echo "== start door-registry in $tmp"
"$daemon_bin" --transfer-socket "$transfer" --http-socket "$http" --listen "$tcp" \
  >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
pid=$!
for _ in $(seq 200); do
  grep -q '^door-registry: ready$' "$tmp/daemon.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q '^door-registry: ready$' "$tmp/daemon.out"; then
  echo "door-registry did not start:" >&2
  cat "$tmp/daemon.err" >&2
  exit 1
fi

# Reads an answer in any format into one shape (JSON-like, all values as
# text) and compares an expression over it with the expected text.
cat >"$tmp/check.py" <<'EOF'
import csv, json, sys, urllib.parse, xml.etree.ElementTree as E

LISTS = {"doors", "tags"}

def norm(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, dict):
        return {k: norm(x) for k, x in v.items()}
    if isinstance(v, list):
        return [norm(x) for x in v]
    return "null" if v is None else str(v)

def from_xml(e):
    d = {k.split("}")[-1]: v for k, v in e.attrib.items()}
    for c in e:
        tag = c.tag.split("}")[-1]
        v = from_xml(c) if len(c) or "id" in c.attrib else (c.text or "")
        # A list of records, or of texts; a scalar of the same name stays one.
        if tag == "tags" or (tag in LISTS and isinstance(v, dict)):
            d.setdefault(tag, []).append(v)
        else:
            d[tag] = v
    return d

def from_simple(text):
    root = {}
    for line in text.splitlines():
        k, _, v = line.partition("=")
        if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
            v = urllib.parse.unquote_plus(v[1:-1])
        parts = k.split("_")
        cur = root
        for p in parts[:-1]:
            cur = cur.setdefault(p, {})
        cur[parts[-1]] = [] if parts[-1] in LISTS and v == "null" else v
    def fix(x):
        if isinstance(x, dict):
            if x and all(k.isdigit() for k in x):
                return [fix(x[k]) for k in sorted(x, key=int)]
            return {k: fix(v) for k, v in x.items()}
        return x
    return fix(root)

def from_csv(text):
    lines = text.splitlines()
    if lines and ";" not in lines[0]:
        lines = lines[1:]  # the title line of a single record
    return [r for r in csv.DictReader(lines, delimiter=";") if any(r.values())]

fmt, path, expr, csv_expr, want = sys.argv[1:6]
text = open(path, encoding="utf-8").read()
if fmt == "csv":
    got = eval(csv_expr, {"rows": from_csv(text)})
else:
    if fmt in ("json", "jsonrpc", "googlejson"):
        d = json.loads(text)
        if fmt == "jsonrpc":
            assert d["jsonrpc"] == "2.0", d
            d = d["result"]
        elif fmt == "googlejson":
            assert d["apiVersion"] == "1.0", d
            d = d["data"]
    elif fmt == "simple":
        d = from_simple(text)
    elif fmt == "xml":
        d = from_xml(E.fromstring(text))
    elif fmt == "soap":
        root = E.fromstring(text)
        d = from_xml(root.find("{http://www.w3.org/2003/05/soap-envelope}Body")[0])
    got = eval(expr, {"d": norm(d)})
if str(got) != want:
    print("expected %r, got %r in:\n%s" % (want, str(got), text))
    sys.exit(1)
EOF

failures=0
ok() { echo "ok    $*"; }
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }

call() { # FORMAT ARGS...: apiutil-call through the transfer socket
  local fmt=$1; shift
  "$call_bin" --timeout 20 --socket "$transfer" --url-path /api/door -f "$fmt" door "$@"
}

# expect FORMAT NAME EXPR CSV_EXPR WANT -- COMMAND...: the command must
# succeed and its answer must satisfy EXPR (CSV_EXPR for CSV answers).
expect() {
  local fmt=$1 name=$2 expr=$3 csv_expr=$4 want=$5; shift 6
  if "$@" >"$tmp/answer" 2>"$tmp/error" &&
     python3 "$tmp/check.py" "$fmt" "$tmp/answer" "$expr" "$csv_expr" "$want" >"$tmp/why"; then
    ok "$name"
  else
    fail "$name"
    cat "$tmp/error" "$tmp/why" 2>/dev/null | sed 's/^/      /'
  fi
}

# expect_fault NAME WANT_STDERR -- COMMAND...: exit status 1 and the
# fault's reason and message on standard error.
expect_fault() {
  local name=$1 want=$2; shift 3
  local status=0
  "$@" >"$tmp/answer" 2>"$tmp/error" || status=$?
  if [ "$status" -eq 1 ] && [ "$(cat "$tmp/error")" = "$want" ]; then
    ok "$name"
  else
    fail "$name (exit $status)"
    sed 's/^/      /' "$tmp/error"
  fi
}

formats=(simple json jsonrpc googlejson xml soap csv)

echo "== every action with apiutil-call through the transfer socket"
for f in "${formats[@]}"; do
  expect "$f" "$f: SetDoor front" "d['door']['name']" "rows[0]['name']" "Front door" -- \
    call "$f" SetDoor id=front "name=Front door" location.building=HQ location.floor:=0 \
      lock.mode=Locked lock.relockTime:=5 'tags[]=entrance' 'tags[]=public'
  expect "$f" "$f: SetDoor lab" "d['door']['location']['building']" \
    "rows[0]['location.building']" "R&D; wing \"B\"" -- \
    call "$f" SetDoor id=lab "name=Lab" "location.building=R&D; wing \"B\"" location.floor:=3
  expect "$f" "$f: GetDoor" "d['door']['tags']" "rows[0]['[tags]'].split(',')" \
    "['entrance', 'public']" -- call "$f" GetDoor id=front
  expect "$f" "$f: ListDoors" "[x['id'] for x in d['doors']]" \
    "sorted(set(r['id'] for r in rows))" "['front', 'lab']" -- call "$f" ListDoors
  expect "$f" "$f: ListDoors by tag" "[x['id'] for x in d['doors']]" \
    "sorted(set(r['id'] for r in rows))" "['front']" -- call "$f" ListDoors tag=public
  expect "$f" "$f: WaitForChange polls" "d['changed']" "rows[0]['changed']" "false" -- \
    call "$f" WaitForChange timeout:=0
  expect "$f" "$f: GetStatus" "d['doors']" "rows[0]['doors']" "2" -- call "$f" GetStatus
  expect "$f" "$f: DeleteDoor" "d['id']" "rows[0]['id']" "lab" -- call "$f" DeleteDoor id=lab
  expect_fault "$f: GetDoor of a deleted door is a fault" \
    "Item not found: Door 'lab' not found" -- call "$f" GetDoor id=lab
  expect_fault "$f: SetDoor with a floor out of range is a fault" \
    "Invalid argument: floor 900 out of range -5..200" -- \
    call "$f" SetDoor id=front location.floor:=900
done

echo "== every answer format with curl over the Unix socket and TCP"
for where in unix tcp; do
  if [ "$where" = unix ]; then
    via=(--unix-socket "$http") base=http://localhost
  else
    via=() base=$tcp
  fi
  for f in simple json xml soap csv; do
    expect "$f" "curl $where $f: ListDoors" "[x['id'] for x in d['doors']]" \
      "sorted(set(r['id'] for r in rows))" "['front']" -- \
      curl -sS --fail-with-body "${via[@]}" "$base/api/door/ListDoors?format=$f"
    expect "$f" "curl $where $f: GetDoor" "d['door']['lock']['mode']" "rows[0]['lock.mode']" \
      "Locked" -- curl -sS --fail-with-body "${via[@]}" -d id=front \
      "$base/api/door/GetDoor?format=$f"
  done
  expect jsonrpc "curl $where jsonrpc: GetDoor" "d['door']['name']" "" "Front door" -- \
    curl -sS --fail-with-body "${via[@]}" -H 'Content-Type: application/json' \
    -d '{"jsonrpc": "2.0", "method": "GetDoor", "params": {"id": "front"}, "id": 1}' \
    "$base/api/door"
  expect googlejson "curl $where googlejson: SetDoor" "d['door']['enabled']" "" "false" -- \
    curl -sS --fail-with-body "${via[@]}" -H 'Content-Type: application/json' \
    -d '{"apiVersion": "1.0", "method": "SetDoor", "params": {"id": "front", "enabled": false}}' \
    "$base/api/door"

  # A file upload through multipart/form-data.
  head -c 3000 /dev/urandom >"$tmp/photo-$where.jpg"
  sum=$(python3 -c 'import hashlib, sys; print(hashlib.sha256(open(sys.argv[1], "rb").read()).hexdigest())' \
    "$tmp/photo-$where.jpg")
  expect json "curl $where -F: UploadDoorImage" \
    "(d['image']['filename'], d['image']['size'], d['image']['sha256'])" "" \
    "('photo-$where.jpg', '3000', '$sum')" -- \
    curl -sS --fail-with-body "${via[@]}" -F id=front -F "image=@$tmp/photo-$where.jpg" \
    "$base/api/door/UploadDoorImage?format=json"
  expect json "$where: GetDoorImage gives the same bytes" \
    "bytes.fromhex(d['image']) == open('$tmp/photo-$where.jpg', 'rb').read()" "" "True" -- \
    call json GetDoorImage id=front
done

echo "== a sleeping WaitForChange woken by a change"
gen=$(call json GetStatus | python3 -c 'import json, sys; print(json.load(sys.stdin)["generation"])')
call json WaitForChange "since:=$gen" timeout:=60 >"$tmp/waited" 2>&1 &
waiter=$!
for _ in $(seq 200); do
  [ "$(call json GetStatus | python3 -c 'import json, sys; print(json.load(sys.stdin)["waiting"])')" = 1 ] && break
  sleep 0.05
done
call simple SetDoor id=side name=Side >/dev/null
if wait "$waiter" &&
   python3 "$tmp/check.py" json "$tmp/waited" "(d['changed'], d['door'])" "" "('true', 'side')" >"$tmp/why"; then
  ok "WaitForChange woke with the change"
else
  fail "WaitForChange woke with the change"
  sed 's/^/      /' "$tmp/why" "$tmp/waited"
fi

echo "== apiutil-call: exit statuses, standard error, -v"
# expect_status NAME STATUS WANT_STDERR -- COMMAND...: that exit status,
# nothing on standard output, WANT_STDERR among the lines of standard error.
expect_status() {
  local name=$1 want_status=$2 want=$3; shift 4
  local status=0
  "$@" >"$tmp/answer" 2>"$tmp/error" || status=$?
  if [ "$status" -eq "$want_status" ] && [ ! -s "$tmp/answer" ] &&
     grep -qF -- "$want" "$tmp/error"; then
    ok "$name"
  else
    fail "$name (exit $status)"
    sed 's/^/      /' "$tmp/answer" "$tmp/error"
  fi
}
expect_status "unknown service prefix: 3" 3 "unknown service prefix 'nosuch'" -- \
  "$call_bin" nosuch GetStatus
expect_status "transfer socket nobody serves: 3" 3 \
  "libapiutil warning: api_do_transfer: path $tmp/none.sock not connected!" -- \
  "$call_bin" --socket "$tmp/none.sock" door GetStatus
expect_status "TCP port nobody serves: 3" 3 "Failed to connect" -- \
  "$call_bin" "http://127.0.0.1:$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')/api/door" GetStatus
expect_status "answer later than --timeout: 4" 4 "within 1 s (time-out)" -- \
  "$call_bin" --timeout 1 --socket "$transfer" --url-path /api/door door WaitForChange timeout:=2
expect_status "unix: endpoint without --url-path: 2 and a hint" 2 \
  "hint: the request went to the URL path /; name the API's path with --url-path" -- \
  "$call_bin" "unix:$http" GetStatus
expect json "-v: the answer alone on standard output" "d['doors']" "" "2" -- \
  "$call_bin" -v --url-path /api/door "unix:$http" GetStatus
if grep -qF '> {"GetStatus": {}}' "$tmp/error" && grep -q '^< answer, [0-9]* bytes' "$tmp/error"; then
  ok "-v: the request and the answer's head on standard error"
else
  fail "-v: the request and the answer's head on standard error"
  sed 's/^/      /' "$tmp/error"
fi

echo "== stop door-registry"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
if [ "$status" -eq 0 ] && grep -q '^door-registry: stopped$' "$tmp/daemon.out"; then
  ok "stopped cleanly on SIGTERM"
else
  fail "stopped cleanly on SIGTERM (exit $status)"
  sed 's/^/      /' "$tmp/daemon.err"
fi

if [ "$failures" -ne 0 ]; then
  echo "== quick start: $failures wrong answers"
  exit 1
fi
echo "== quick start passed"
