#!/usr/bin/env bash
# What a site gets from the build without serving it: an install into a
# DESTDIR lists every file in its manifest and `make uninstall` takes them all
# away again; the Debian package holds exactly the files below, its /etc
# files as conffiles, the registry mode 0640, and maintainer scripts that
# install into a root of its own and purge again to nothing.
#
#   package_test.sh BUILD SOURCE
set -euo pipefail
build=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

# Every file, and nothing but files, under a folder.
files() { (cd "$1" && find . -mindepth 1 ! -type d | sed 's|^\./|/|' | sort); }

# The socket unit where the tree has one.
socket=""
[ ! -e "$source/server/vornfcgi.socket" ] && [ ! -e "$source/server/vornfcgi.socket.in" ] ||
  socket=/usr/local/lib/systemd/system/vornfcgi.socket
installed="/usr/local/bin/vornconfig /usr/local/bin/vrasm /usr/local/bin/vrrun
/usr/local/lib/systemd/system/vornfcgi.service $socket
/usr/local/lib/vorn/libTobex.so /usr/local/lib/vorn/libVornVMIIS.so /usr/local/lib/vorn/libvornsql.so
/usr/local/sbin/vornfcgi /usr/local/share/vorn/nginx.conf.in /usr/local/share/vorn/registry.conf.example
/usr/local/share/vorn/serve.sh /usr/local/share/vorn/vornfcgi.default"
expected=$(echo $installed | tr ' ' '\n' | sort)

dest=$scratch/dest
DESTDIR=$dest cmake --install "$build" --prefix /usr/local >/dev/null
[ "$(files "$dest")" = "$expected" ] || fail "installed: $(files "$dest")"
[ "$(sed "s|^$dest||" "$build/install_manifest.txt" | sort)" = "$expected" ] ||
  fail "the manifest: $(cat "$build/install_manifest.txt")"
grep -q "^libraries\[\] = d,vornsql,/usr/local/lib/vorn/libvornsql.so$" "$dest/usr/local/share/vorn/registry.conf.example" ||
  fail "the registry does not name the installed library"
DESTDIR=$dest cmake -DMANIFEST="$build/install_manifest.txt" -P "$source/server/package/Uninstall.cmake" >/dev/null
[ "$(cd "$dest" && find . -mindepth 1 | sort | tr '\n' ' ')" = "./usr ./usr/local " ] ||
  fail "uninstall left: $(cd "$dest" && find .)"

# The package, built as `make package` builds it.
cpack -G DEB -B "$scratch/package" --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$scratch/cpack.log")"
deb=$(ls "$scratch"/package/vorn_*.deb)
etc="/etc/default/vornfcgi /etc/logrotate.d/vornfcgi /etc/nginx/conf.d/vorn-upstream.conf
/etc/nginx/snippets/vorn.conf /etc/vorn/registry.conf"
expected=$(echo $etc ${installed//\/usr\/local//usr} | tr ' ' '\n' | sort)
contents=$(dpkg-deb -c "$deb")
listed=$(awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' <<<"$contents" | sort)
[ "$listed" = "$expected" ] || fail "the package holds: $listed"
grep -q '^-rw-r----- root/root .* ./etc/vorn/registry.conf$' <<<"$contents" ||
  fail "the registry's mode: $(grep registry.conf <<<"$contents")"
[ "$(dpkg-deb -I "$deb" conffiles | sort)" = "$(echo $etc | tr ' ' '\n' | sort)" ] ||
  fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null || fail "no $script"
done
control=$(dpkg-deb -I "$deb" control)
grep -q "^ *Depends: .*libssl3.*libfcgi" <<<"$control" || fail "no dependencies: $control"
dpkg-deb -f "$deb" Version | grep -qx '[0-9.]*' || fail "version $(dpkg-deb -f "$deb" Version)"

# Installed into a root of its own (its scripts run outside it, at DPKG_ROOT),
# then purged: nothing of it is left but what dpkg keeps of itself.
[ "$(id -u)" = 0 ] || { echo "package_test: not root, the package is not installed"; exit 0; }
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# All but dpkg's own records.
tree() { (cd "$root" && find . -mindepth 1 | grep -v '^\./var/lib/dpkg/' | sort); }
before=$(tree)
dpkg=(dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null)
"${dpkg[@]}" -i "$deb" >"$scratch/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$scratch/dpkg.log")"
[ "$(stat -c '%U:%G %a' "$root/etc/vorn/registry.conf")" = "root:www-data 640" ] ||
  fail "the registry: $(stat -c '%U:%G %a' "$root/etc/vorn/registry.conf")"
for folder in var/lib/vorn var/log/vorn; do
  [ "$(stat -c '%U:%G %a' "$root/$folder")" = "www-data:www-data 750" ] || fail "$folder: $(stat -c '%U:%G %a' "$root/$folder")"
done
touch "$root/var/log/vorn/vorn.log" "$root/var/lib/vorn/book.dbf" "$root/etc/vorn/registry.conf.lock"
# An upgrade over itself keeps what the operator made of the registry: its
# text, and the group and mode given to another user for the pages.
echo "# the operator's" >>"$root/etc/vorn/registry.conf"
chgrp nogroup "$root/etc/vorn/registry.conf"
chmod 0600 "$root/etc/vorn/registry.conf"
"${dpkg[@]}" -i "$deb" >"$scratch/dpkg.log" 2>&1 || fail "dpkg -i over itself: $(cat "$scratch/dpkg.log")"
[ "$(stat -c '%U:%G %a' "$root/etc/vorn/registry.conf")" = "root:nogroup 600" ] &&
  [ "$(tail -n 1 "$root/etc/vorn/registry.conf")" = "# the operator's" ] && [ -e "$root/var/lib/vorn/book.dbf" ] ||
  fail "an upgrade changed the registry: $(stat -c '%U:%G %a' "$root/etc/vorn/registry.conf"), or lost the data"
"${dpkg[@]}" -r vorn >"$scratch/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$scratch/dpkg.log")"
[ ! -e "$root/usr/sbin/vornfcgi" ] && [ -e "$root/etc/vorn/registry.conf" ] && [ -e "$root/var/lib/vorn/book.dbf" ] ||
  fail "a removal keeps the conffiles and the data, and nothing else: $(files "$root")"
"${dpkg[@]}" -P vorn >"$scratch/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$scratch/dpkg.log")"
[ "$(tree)" = "$before" ] || fail "a purge left: $(diff <(echo "$before") <(tree) || true)"
echo "package_test: $(basename "$deb")"
