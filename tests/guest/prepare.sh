#!/usr/bin/env bash
# Makes what the guest suite boots, in OUT_DIR:
#   vmlinux         Debian's kernel, uncompressed (QEMU boots it through its
#                   PVH entry in about half the time of the compressed one)
#   initramfs.cpio  busybox, the USB modules of that kernel, the init script
#                   and the static programs QUERN, QUERN_SIM and DOTX
#
# usage: tests/guest/prepare.sh OUT_DIR QUERN QUERN_SIM DOTX
#
# The packages (linux-image-amd64's kernel image and busybox-static) are
# fetched with apt-get download into OUT_DIR/debs and unpacked there, never
# installed; a later run finds them there and downloads nothing, and unpacks
# nothing once it has kept what the guest needs of them.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 OUT_DIR QUERN QUERN_SIM DOTX" >&2
  exit 2
fi
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out/debs"
out=$(cd "$out" && pwd)

# The versioned image package that linux-image-amd64 depends on.
kernel_package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
if [ -z "$kernel_package" ]; then
  echo "prepare: apt-cache names no kernel image for linux-image-amd64 (run apt-get update)" >&2
  exit 1
fi
for package in "$kernel_package" busybox-static; do
  if ! compgen -G "$out/debs/${package}_*.deb" >/dev/null; then
    (cd "$out/debs" && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
    if ! compgen -G "$out/debs/${package}_*.deb" >/dev/null; then
      echo "prepare: apt-get download $package failed" >&2
      exit 1
    fi
  fi
done

# What the guest needs of the two packages, kept; the rest of the unpacked
# trees (the kernel's other modules, about half a gigabyte) is removed.
#   vmlinux   the ELF kernel inside the bzImage: the xz stream from its magic
#             number on (the kernel's own extract-vmlinux does the same)
#   modules/  the USB modules the init script loads, in its order
#   busybox   the static busybox
usb_modules="common/usb-common core/usbcore host/xhci-hcd host/xhci-pci serial/usbserial serial/ftdi_sio"
if [ "$(cat "$out/kernel-package" 2>/dev/null)" != "$kernel_package" ] || [ ! -s "$out/vmlinux" ]; then
  unpacked=$out/unpacked
  rm -rf "$unpacked" "$out/vmlinux" "$out/modules" "$out/kernel-package"
  mkdir -p "$unpacked" "$out/modules"
  dpkg-deb -x "$(compgen -G "$out/debs/${kernel_package}_*.deb" | head -n 1)" "$unpacked"
  vmlinuz=$(compgen -G "$unpacked/boot/vmlinuz-*" | head -n 1)
  offset=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1)
  if [ -z "$offset" ]; then
    echo "prepare: no xz stream in $vmlinuz" >&2
    exit 1
  fi
  # xz stops with an error at the data after the stream; the ELF is whole.
  tail -c +$((offset + 1)) "$vmlinuz" | xz -dc > "$out/vmlinux.part" 2>/dev/null || true
  if ! head -c 4 "$out/vmlinux.part" | grep -q 'ELF'; then
    echo "prepare: $vmlinuz did not unpack to an ELF kernel" >&2
    exit 1
  fi
  usb=$(compgen -G "$unpacked/lib/modules/*" | head -n 1)/kernel/drivers/usb
  for m in $usb_modules; do
    cp "$usb/$m.ko" "$out/modules/"
  done
  rm -rf "$unpacked"
  mv "$out/vmlinux.part" "$out/vmlinux"
  echo "$kernel_package" > "$out/kernel-package"
fi
if [ ! -x "$out/busybox" ]; then
  unpacked=$out/unpacked
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  dpkg-deb -x "$(compgen -G "$out/debs/busybox-static_*.deb" | head -n 1)" "$unpacked"
  cp "$unpacked/bin/busybox" "$out/busybox"
  rm -rf "$unpacked"
fi

# The initramfs, packed afresh each time (the programs change).
root=$out/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,data,lib/modules}
cp "$out/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$out"/modules/*.ko "$root/lib/modules/"
install -m 755 "$here/init" "$root/init"
install -m 755 "$2" "$root/bin/quern"
install -m 755 "$3" "$root/bin/quern-sim"
install -m 755 "$4" "$root/bin/dotx"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) > "$out/initramfs.cpio.part"
mv "$out/initramfs.cpio.part" "$out/initramfs.cpio"
rm -rf "$root"
