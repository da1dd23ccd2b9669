#!/usr/bin/env bash
# Makes what the guest browser suite boots, in OUT_DIR:
#   root.img        a Debian root (ext4) with Chromium, udev, Node.js, kmod,
#                   busybox and a font, the policy that grants the guest's
#                   serial ports to the page's origin, and its init
#   vmlinux         Debian's kernel, uncompressed (booted through PVH)
#   initramfs.cpio  busybox and the modules that reach the root (virtio disk,
#                   ext4, 9p) and the serial devices (xHCI, ftdi_sio), with
#                   an init that switches to the root
#
# usage: tests/guest/browser/root.sh OUT_DIR
#
# Everything comes from Debian's packages: debootstrap makes the root and
# apt-get installs into it (chrooted), with the mirror apt is configured
# with here. The packages are kept in OUT_DIR/debs, so a new root downloads
# nothing; the root is made again only when its package list, this script or
# its files change (OUT_DIR/root.stamp). The unpacked root is removed once
# packed: what stays is the image (sparse), the packages and the kernel.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUT_DIR" >&2
  exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
suite=bookworm
packages="chromium udev nodejs kmod busybox fonts-dejavu-core"
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | grep -v security | head -n 1)
security=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | grep security | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}
security=${security:-http://deb.debian.org/debian-security}
stamp="$suite $packages $mirror $security $(cat "$0" "$here/root-init" | sha256sum | cut -c1-16)"
initramfs_stamp="$(cat "$0" "$here/initramfs-init" | sha256sum | cut -c1-16)"
mkdir -p "$out/debs/apt" "$out/debs/debootstrap"

# The kernel and its modules: the image package that linux-image-amd64
# depends on, unpacked, never installed.
kernel_package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
if [ -z "$kernel_package" ]; then
  echo "root: apt-cache names no kernel image for linux-image-amd64 (run apt-get update)" >&2
  exit 1
fi
for package in "$kernel_package" busybox-static; do
  if ! compgen -G "$out/debs/${package}_*.deb" >/dev/null; then
    (cd "$out/debs" && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
    compgen -G "$out/debs/${package}_*.deb" >/dev/null || { echo "root: apt-get download $package failed" >&2; exit 1; }
  fi
done

modules="virtio_pci virtio_blk ext4 crc32c_generic 9p 9pnet_virtio xhci_pci ftdi_sio"
if [ "$(cat "$out/initramfs.stamp" 2>/dev/null)" != "$kernel_package $initramfs_stamp" ] || [ ! -s "$out/initramfs.cpio" ]; then
  unpacked=$out/unpacked
  rm -rf "$unpacked" "$out/initramfs.cpio"
  mkdir -p "$unpacked"
  dpkg-deb -x "$(compgen -G "$out/debs/${kernel_package}_*.deb" | head -n 1)" "$unpacked/k"
  dpkg-deb -x "$(compgen -G "$out/debs/busybox-static_*.deb" | head -n 1)" "$unpacked/b"
  version=$(basename "$(compgen -G "$unpacked/k/lib/modules/*" | head -n 1)")
  depmod -b "$unpacked/k" "$version"
  vmlinuz=$unpacked/k/boot/vmlinuz-$version
  offset=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1)
  tail -c +$((offset + 1)) "$vmlinuz" | xz -dc > "$out/vmlinux.part" 2>/dev/null || true
  head -c 4 "$out/vmlinux.part" | grep -q 'ELF' || { echo "root: $vmlinuz did not unpack to an ELF kernel" >&2; exit 1; }
  mv "$out/vmlinux.part" "$out/vmlinux"
  ir=$unpacked/ir
  mkdir -p "$ir"/{bin,dev,proc,sys,root,lib/modules}
  cp "$unpacked/b/bin/busybox" "$ir/bin/busybox"
  ln -s busybox "$ir/bin/sh"
  install -m 755 "$here/initramfs-init" "$ir/init"
  # Each module after those it needs, once.
  : > "$ir/lib/modules/order"
  for m in $modules; do
    modprobe -d "$unpacked/k" -S "$version" --show-depends "$m" | sed -n 's/^insmod \([^ ]*\).*/\1/p'
  done | awk '!seen[$0]++' | while read -r ko; do
    cp "$ko" "$ir/lib/modules/"
    basename "$ko" >> "$ir/lib/modules/order"
  done
  (cd "$ir" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) > "$out/initramfs.cpio.part"
  mv "$out/initramfs.cpio.part" "$out/initramfs.cpio"
  rm -rf "$unpacked"
  echo "$kernel_package $initramfs_stamp" > "$out/initramfs.stamp"
fi

if [ "$(cat "$out/root.stamp" 2>/dev/null)" != "$stamp" ] || [ ! -s "$out/root.img" ]; then
  rootfs=$out/rootfs
  cleanup() {
    for m in var/cache/apt/archives proc; do mountpoint -q "$rootfs/$m" && umount "$rootfs/$m"; done
    return 0
  }
  trap cleanup EXIT
  cleanup
  rm -rf "$rootfs" "$out/root.img"
  debootstrap --variant=minbase --cache-dir="$out/debs/debootstrap" "$suite" "$rootfs" "$mirror" > "$out/debootstrap.log" 2>&1 \
    || { tail -n 20 "$out/debootstrap.log" >&2; exit 1; }
  cat > "$rootfs/etc/apt/sources.list" <<SOURCES
deb $mirror $suite main
deb $mirror $suite-updates main
deb $security $suite-security main
SOURCES
  mount -t proc proc "$rootfs/proc"
  mount --bind "$out/debs/apt" "$rootfs/var/cache/apt/archives"
  chroot "$rootfs" apt-get -q update > "$out/apt.log" 2>&1
  DEBIAN_FRONTEND=noninteractive chroot "$rootfs" apt-get -q -y install --no-install-recommends $packages >> "$out/apt.log" 2>&1 \
    || { tail -n 20 "$out/apt.log" >&2; exit 1; }
  cleanup
  rm -rf "$rootfs"/var/lib/apt/lists/* "$rootfs"/usr/share/doc/* "$rootfs"/usr/share/man/*
  # The serial ports the page may use, granted by policy to its origin in
  # the guest: QEMU's FTDI adapter (0403:6001) and its PCI 16550, whose PCI
  # ids (1b36:0002) Chromium reports as USB ids.
  mkdir -p "$rootfs/etc/chromium/policies/managed"
  cat > "$rootfs/etc/chromium/policies/managed/serial.json" <<'POLICY'
{"SerialAllowUsbDevicesForUrls": [{"devices": [{"vendor_id": 1027, "product_id": 24577}, {"vendor_id": 6966, "product_id": 2}], "urls": ["http://localhost:8000"]}]}
POLICY
  install -m 755 "$here/root-init" "$rootfs/sbin/quern-guest-init"
  mkdir -p "$rootfs/share"
  mkfs.ext4 -q -F -L quern -d "$rootfs" "$out/root.img.part" 1800M
  mv "$out/root.img.part" "$out/root.img"
  rm -rf "$rootfs"
  echo "$stamp" > "$out/root.stamp"
fi
