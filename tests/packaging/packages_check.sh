#!/bin/bash
# The Debian packages as an operator gets them: built from this build by CPack, installed with apt-get, the
# installed server started as the account lmvidarc with the packaged settings on a data folder of the test's
# own, asked for "serverinfo" by the installed Python module, a file brought in by the installed ingest tool,
# its web page fetched, then removed and purged with a look at what each step leaves. Needs root and apt; skips (exit 77) where it cannot install, or where
# lmvidarc packages are installed already (it never touches an operator's installation).
# Usage: packages_check.sh BUILD_DIR
set -euo pipefail
build=$1
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
command -v apt-get >/dev/null && command -v dpkg >/dev/null || skip "no apt-get or dpkg here"
if dpkg-query -W -f='${Status}' lmvidarc-server 2>/dev/null | grep -q 'ok installed'; then
  skip "lmvidarc-server is installed on this machine already"
fi

tmp=$(mktemp -d)
server_pid=
account_made=no
getent passwd lmvidarc >/dev/null || account_made=yes
state_made=no
[ -e /var/lib/lmvidarc ] || state_made=yes
cleanup() {
  [ -n "$server_pid" ] && kill -9 "$server_pid" 2>/dev/null || true
  for deb in "$tmp"/packages/*.deb; do
    [ -f "$deb" ] && dpkg --purge "$(dpkg-deb -f "$deb" Package)" >/dev/null 2>&1 || true
  done
  [ $state_made = yes ] && rm -rf /var/lib/lmvidarc
  [ $account_made = yes ] && { userdel lmvidarc 2>/dev/null || true; groupdel lmvidarc 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$tmp/packages" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
debs=("$tmp"/packages/*.deb)
[ ${#debs[@]} -ge 8 ] || fail "only ${#debs[@]} packages: ${debs[*]}"
if command -v lintian >/dev/null; then
  lintian --fail-on error --tag-display-limit 0 "${debs[@]}" >"$tmp/lintian.log" 2>&1 || { cat "$tmp/lintian.log"; fail "lintian"; }
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "${debs[@]}" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "apt-get install"; }

# What the server package made: the account, its folders, the settings, a unit that is not enabled.
getent passwd lmvidarc >/dev/null || fail "no account lmvidarc"
[ "$(stat -c %U /var/lib/lmvidarc)" = lmvidarc ] || fail "/var/lib/lmvidarc is not owned by lmvidarc"
[ "$(stat -c %U /var/log/lmvidarc)" = lmvidarc ] || fail "/var/log/lmvidarc is not owned by lmvidarc"
grep -q '^LogFolder=/var/log/lmvidarc/' /etc/lmvidarc/lmvidarc.conf || fail "packaged settings"
[ -e /etc/systemd/system/multi-user.target.wants/lmvidarc.service ] && fail "the service was enabled"
dpkg-query -W -f='${Conffiles}' lmvidarc-server | grep -q /etc/lmvidarc/lmvidarc.conf || fail "no conffile"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/lmvidarc.service /lib/systemd/system/lmmonitor.service \
    /lib/systemd/system/lmvidarc-ingest.service ||
    fail "systemd-analyze verify"
fi

# The installed server as the service runs it: the packaged settings, the account lmvidarc.
# Below 32768: the catalogue keeps the HTTP port in a small integer.
free_port() {
  /usr/bin/python3 -c '
import random, socket
while True:
    port = random.randint(20000, 32000)
    try:
        socket.socket().bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass'
}
port=$(free_port)
http_port=$(free_port)
data=$tmp/data
install -d -o lmvidarc -g lmvidarc "$data"
chmod 755 "$tmp"
# The engine keeps its lock files in /tmp/firebird, which root's runs here may own; the unit's PrivateTmp gives
# the service a /tmp of its own, and this gives the test's run one.
install -d -o lmvidarc -g lmvidarc "$tmp/firebird"
service_command=(setpriv --reuid=lmvidarc --regid=lmvidarc --init-groups
  env -i PATH=/usr/bin:/bin HOME=/var/lib/lmvidarc FIREBIRD_LOCK="$tmp/firebird")
as_service() { "${service_command[@]}" "$@"; }
as_service /usr/lib/lmvidarc/lmVidarcGen "DATADIR:$data" CLIPS:3 >"$tmp/gen.log" 2>&1 || { cat "$tmp/gen.log"; fail "lmVidarcGen"; }
as_service isql-fb -q -bail -user SYSDBA -ch UTF8 "$data/database/Vidarc.FDB" >/dev/null <<SQL
UPDATE CONFIG SET ENABLEHTTP = 1, HTTPUSESSL = 0, HTTPPORT = $http_port WHERE ID = 1;
COMMIT;
SQL
# Logs in to the installed server on port $1 with the installed Python module (which finds the installed library
# by itself), waiting up to 2 minutes for it to answer, then asks for each recall ID after $2: with "present"
# each must exist, with "absent" none may.
ask_recall_ids() {
  /usr/bin/python3 - "$@" <<'PY'
import sys, time
from lmvidarc_client import VidarcClient
port, present, recall_ids = int(sys.argv[1]), sys.argv[2] == "present", sys.argv[3:]
deadline = time.time() + 120
with VidarcClient() as client:
    while not client.connect("127.0.0.1", port, "Admin", "tulip"):
        if time.time() > deadline:
            sys.exit("no login: " + client.last_error)
        time.sleep(0.5)
    for recall_id in recall_ids:
        ok, exists = client.get_recall_id_exists(recall_id)
        if not ok:
            sys.exit("recall-ID lookup of " + recall_id + ": " + client.last_error)
        if exists != present:
            sys.exit(recall_id + (" found" if exists else " not found"))
PY
}

# Started directly, not through the function, so that $! is the server itself.
"${service_command[@]}" /usr/lib/lmvidarc/lmVidarc -noservice "DATADIR:$data" "SERVERPORT:$port" >"$tmp/server.out" 2>&1 &
server_pid=$!
ask_recall_ids "$port" absent NO-SUCH-RECALL-ID ||
  { cat "$tmp/server.out"; tail -n 40 /var/log/lmvidarc/*.log || true; fail "the Python module against the installed server"; }
# A file brought in by the installed ingest tool.
ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mjpeg "$tmp/clip.avi" ||
  fail "ffmpeg could not make a clip"
/usr/lib/lmvidarc/lmVidarcIngest --server "127.0.0.1:$port" --no-proxy "$tmp/clip.avi" >"$tmp/ingest.log" 2>&1 ||
  { cat "$tmp/ingest.log"; fail "the installed ingest tool"; }
page=$(/usr/bin/python3 -c "import urllib.request, sys; print(urllib.request.urlopen('http://127.0.0.1:$http_port/', timeout=10).read().decode())") ||
  fail "web page"
grep -qi '<html' <<<"$page" || fail "the web page is no page: ${page:0:200}"
ls /var/log/lmvidarc/*.log >/dev/null 2>&1 || fail "no log file in /var/log/lmvidarc"
[ "$(stat -c %U "$(ls /var/log/lmvidarc/*.log | head -1)")" = lmvidarc ] || fail "log file not written by lmvidarc"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
[ $status -eq 0 ] || { tail -n 20 "$tmp/server.out"; tail -n 20 /var/log/lmvidarc/*.log; fail "the server did not stop cleanly (exit $status)"; }
server_pid=

# A catalogue of an older schema version with clips in it: the installed server backs it up, names the backup
# in its log, upgrades it, and every clip is still found.
old=$tmp/old
install -d -o lmvidarc -g lmvidarc "$old"
as_service /usr/lib/lmvidarc/lmVidarcGen "DATADIR:$old" CLIPS:3 SCHEMA:25 NOTHUMBS >"$tmp/gen-old.log" 2>&1 ||
  { cat "$tmp/gen-old.log"; fail "lmVidarcGen SCHEMA:25"; }
"${service_command[@]}" /usr/lib/lmvidarc/lmVidarc -noservice "DATADIR:$old" "SERVERPORT:$port" >"$tmp/server-old.out" 2>&1 &
server_pid=$!
ask_recall_ids "$port" present R0000001 R0000002 R0000003 ||
  { cat "$tmp/server-old.out"; fail "the clips of the upgraded catalogue"; }
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=
log=$(cat /var/log/lmvidarc/*.log)
grep -q "Upgrading database schema from version 25 to version: 27" <<<"$log" || fail "no upgrade in the log"
grep -q "Upgrade to database schema version: 27: Success." <<<"$log" || fail "the upgrade failed"
backup=$(sed -n "s#.*Backing Up Database to: \($old/.*\.gbk\).*#\1#p" <<<"$log" | tail -1)
[ -n "$backup" ] && [ -s "$backup" ] || fail "no backup named in the log, or not there: '$backup'"

# Removing keeps the catalogue and the settings; purging keeps the catalogue only and says so.
apt-get remove -y -qq 'lmvidarc-*' 'liblmvidarc-*' python3-lmvidarc-client >/dev/null 2>&1 || fail "apt-get remove"
[ ! -e /usr/lib/lmvidarc/lmVidarc ] || fail "the program is still there after remove"
[ -f /etc/lmvidarc/lmvidarc.conf ] || fail "remove took the settings"
[ -d /var/lib/lmvidarc ] || fail "remove took /var/lib/lmvidarc"
packages=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done)
# shellcheck disable=SC2086
dpkg --purge $packages >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log"; fail "dpkg --purge"; }
[ ! -e /etc/lmvidarc ] || fail "purge left /etc/lmvidarc"
[ ! -e /var/log/lmvidarc ] || fail "purge left /var/log/lmvidarc"
[ -d /var/lib/lmvidarc ] || fail "purge took the catalogue and storage"
grep -q "/var/lib/lmvidarc (the catalogue and the clip storage) and the account lmvidarc are kept" "$tmp/purge.log" ||
  fail "purge did not say what it keeps"
echo "packages: installed, served, an older catalogue upgraded, removed and purged"
