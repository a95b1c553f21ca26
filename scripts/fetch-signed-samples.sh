#!/bin/sh
# Fetches real Authenticode-signed PE files for the signer-name tests: Debian's signed GRUB and
# shim EFI images, downloaded with apt-get and unpacked with dpkg-deb into the folder given.
# The files are never committed. A download that fails leaves the folder without them (the
# tests then skip, saying why); this script itself always succeeds so that an offline build works.
#   fetch-signed-samples.sh <folder>
set -u
out="$1"
mkdir -p "$out"
cd "$out" || exit 0
for package in grub-efi-amd64-signed shim-signed; do
  if ! ls "$package"_*.deb >/dev/null 2>&1; then
    apt-get download "$package" >/dev/null 2>&1 || echo "fetch-signed-samples: cannot download $package" >&2
  fi
done
for deb in *.deb; do
  [ -f "$deb" ] && dpkg-deb -x "$deb" unpacked 2>/dev/null
done
exit 0
