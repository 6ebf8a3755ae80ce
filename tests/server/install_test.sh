#!/usr/bin/env bash
# `cmake --install` into a prefix of its own, then the example pages served
# from it alone: the installed serve.sh (no build named), vornfcgi, the
# extension and the SQL library the production registry names, and the
# installed tools. The production registry is read without a bad line,
# shows a script error to no visitor and logs it.
#
#   install_test.sh BUILD SOURCE
set -euo pipefail
build=$1 source=$2
scratch=$(mktemp -d)
chmod 755 "$scratch"
serve=""
finish() {
  [ -z "$serve" ] || { kill -TERM "$serve" 2>/dev/null; wait "$serve" || true; }
  rm -rf "$scratch"
}
trap finish EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in sbin/vornfcgi bin/vrasm bin/vrrun bin/vornconfig lib/vorn/libVornVMIIS.so lib/vorn/libvornsql.so \
            lib/vorn/libTobex.so share/vorn/serve.sh share/vorn/nginx.conf.in share/vorn/vornfcgi.default \
            share/vorn/registry.conf.example lib/systemd/system/vornfcgi.service lib/systemd/system/vornfcgi.socket; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
grep -qxF "ExecStart=$prefix/sbin/vornfcgi --extension $prefix/lib/vorn/libVornVMIIS.so --socket \${VORN_SOCKET} \\" \
  "$prefix/lib/systemd/system/vornfcgi.service" || fail "the unit does not start the installed vornfcgi"
# The unit as systemd reads it: no complaint, and confined ("OK", under 5 of
# systemd's exposure scale).
for unit in "$prefix"/lib/systemd/system/vornfcgi.*; do
  said=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $said"
  [ -z "$said" ] || fail "systemd-analyze verify $unit: $said"
done
exposure=$(systemd-analyze security --offline=yes "$prefix/lib/systemd/system/vornfcgi.service" 2>&1 | tail -1)
[[ $exposure =~ exposure\ level\ for\ vornfcgi.service:\ ([0-9]+)\.[0-9]\ OK ]] && (( BASH_REMATCH[1] < 5 )) ||
  fail "the unit's exposure: $exposure"

web=$scratch/web data=$scratch/data logs=$scratch/log
mkdir -p "$web" "$data" "$logs"
for page in hello sql xbase guestbook error; do
  "$prefix/bin/vrasm" -o "$web/$page.vrc" "$source/examples/web/$page.vra"
done
# The address book once more, where its library cannot be loaded.
mkdir "$web/broken"
cp "$web/sql.vrc" "$web/broken/sql.vrc"
[[ $("$prefix/bin/vrrun" "$web/hello.vrc") == *"<p>Hello, world!</p>"* ]] || fail "the installed vrrun does not run hello.vrc"
# The pages' user writes the log and the data.
[ "$(id -u)" != 0 ] || chown www-data: "$logs"
sed -e "s|^vornroot = .*|vornroot = $web|" -e "s|^datadir = .*|datadir = $data|" \
    -e "s|^logfile = .*|logfile = $logs/vorn.log|" -e "s|/usr/local/lib/vorn/|$prefix/lib/vorn/|" \
    "$prefix/share/vorn/registry.conf.example" >"$scratch/registry.conf"
printf '[SOFTWARE\\Vorn\\Vorn Tevrona NT\\Configuration\\1\\ROOT\\broken]\nlibraries[] = d,vornsql,%s\n' \
  "$scratch/no-such/libvornsql.so" >>"$scratch/registry.conf"

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
bash "$prefix/share/vorn/serve.sh" --root "$web" --state "$scratch/state" --data "$data" --port "$port" \
  --registry "$scratch/registry.conf" >/dev/null 2>"$scratch/errors" &
serve=$!
get() {
  /usr/bin/python3 - "$port" "$1" <<'PY'
import sys, time, urllib.error, urllib.request
for attempt in range(400):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%s%s" % (sys.argv[1], sys.argv[2]), timeout=20) as r:
            sys.stdout.write("%d %s" % (r.status, r.read().decode()))
        break
    except urllib.error.HTTPError as e:
        sys.stdout.write("%d %s" % (e.code, e.read().decode()))
        break
    except OSError:
        time.sleep(0.05)
PY
}
hello=$(get /hello.vrc)
[[ $hello == "200 "*"<p>Hello, world!</p>"* ]] || fail "hello.vrc: $hello"
# First visits: each page makes what it keeps, and the log calls none an error.
for page in sql xbase guestbook; do
  first=$(get /$page.vrc)
  [[ $first == "200 "*"<form"* && $first != *rror* ]] || fail "$page.vrc: $first"
done
! grep -q "sql\.vr\|xbase\.vr\|guestbook\.vr" "$logs/vorn.log" 2>/dev/null ||
  fail "a first visit is logged as an error: $(cat "$logs/vorn.log")"
error=$(get /error.vrc)
[[ $error == "200 "*"<p>An error follows:</p>"* && $error != *rror\ in* && $error != *"Never shown"* ]] ||
  fail "error.vrc shows its error: $error"
grep -q "error.vr" "$logs/vorn.log" || fail "the log does not hold error.vrc's error: $(cat "$logs/vorn.log" 2>&1)"
broken=$(get /broken/sql.vrc)
[[ $broken == "200 "*'<p id="error">This could not be done just now'* && $broken != *"$scratch"* ]] ||
  fail "a page's own error shows the server's files: $broken"
grep -q "no-such/libvornsql.so" "$logs/vorn.log" || fail "the log does not say why the library failed: $(cat "$logs/vorn.log")"
! grep -q "is not read" "$scratch/errors" || fail "the production registry has bad lines: $(cat "$scratch/errors")"
echo "install_test: served from $prefix"
