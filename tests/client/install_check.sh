#!/bin/sh
# Installs only the client components (library and development files) into a temporary prefix and checks what a host gets from it: the right
# files and nothing else, a C program built through pkg-config that runs against the installed library, the
# C++ header, and an export table holding only the C interface.
# Usage: install_check.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" --component liblmvidarc-client1 >/dev/null
"$cmake" --install "$build" --prefix "$prefix" --component liblmvidarc-client-dev >/dev/null

pc=$(find "$prefix" -name lmvidarc-client.pc)
[ -n "$pc" ] || fail "no lmvidarc-client.pc installed"
libdir=$(dirname "$(dirname "$pc")")
lib=$libdir/liblmVidarcClient.so
installed=$(cd "$prefix" && find . ! -type d | sed "s#^\./##" | sort | tr '\n' ' ')
rel=${libdir#"$prefix"/}
expected=$(printf '%s\n' include/lmvidarc/client.h include/lmvidarc/client.hpp "$rel/liblmVidarcClient.so" \
  "$rel/liblmVidarcClient.so.1" "$rel/liblmVidarcClient.so.1.0.1" "$rel/pkgconfig/lmvidarc-client.pc" \
  share/doc/liblmvidarc-client1/copyright share/doc/liblmvidarc-client1/changelog.gz \
  share/doc/liblmvidarc-client-dev/copyright share/doc/liblmvidarc-client-dev/changelog.gz |
  sort | tr '\n' ' ')
[ "$installed" = "$expected" ] || fail "installed files: $installed; expected: $expected"

readelf -d "$lib" | grep -q 'SONAME.*\[liblmVidarcClient\.so\.1\]' || fail "SONAME is not liblmVidarcClient.so.1"

exports=$(nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort | tr '\n' ' ')
wanted="lmv_client_connect lmv_client_connect_tls lmv_client_copy_last_error lmv_client_delete_clip_by_recall_id lmv_client_free \
lmv_client_get_recall_id_exists lmv_client_last_error lmv_client_new lmv_client_set_event_sink "
[ "$exports" = "$wanted" ] || fail "exported: $exports"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs lmvidarc-client) || fail "pkg-config does not know lmvidarc-client"
cc -std=c99 -Wall -Werror -o "$tmp/host" "$here/install_host.c" $flags
printf '#include <lmvidarc/client.hpp>\nint main() { lmvidarc::Client C; return C.LastError().empty() ? 0 : 1; }\n' \
  >"$tmp/host.cpp"
c++ -std=c++17 -Wall -Werror -o "$tmp/hostxx" "$tmp/host.cpp" $flags

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
out=$(LD_LIBRARY_PATH="$libdir" "$tmp/host" 127.0.0.1 "$port") || fail "host exited with $?"
[ "$out" = "Unable to connect to host: \"127.0.0.1\", port: $port" ] || fail "host printed: $out"
LD_LIBRARY_PATH="$libdir" "$tmp/hostxx" || fail "C++ host failed"
# The host must have run the installed copy, not one from the build tree.
LD_LIBRARY_PATH="$libdir" ldd "$tmp/host" | grep -q "$libdir/liblmVidarcClient.so.1" || fail "not the installed library"
echo "install check passed"
