#!/usr/bin/env bash
# Builds what the field lab's virtual machine boots, into LAB_DIR (default
# build/lab): the utility linked statically (and the port finder, where the
# source tree has one) in a CMake build folder of its own, the guest probe,
# the bare stop-and-wait sender that the utility's time is set beside,
# a Debian kernel unpacked from its package to a directly bootable ELF, its
# USB serial modules and those of the CDC ACM gadget, and a busybox
# initramfs holding all of it.
#
# The kernel package is fetched once with apt-get download and kept in
# LAB_DIR/guest/packages; later runs only rebuild what changed.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
lab_dir=${1:-$source_dir/build/lab}
guest_dir=$lab_dir/guest
mkdir -p "$guest_dir/packages"

jobs=$(nproc)

echo "lab: building the static utility in $lab_dir"
if [ ! -f "$lab_dir/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$lab_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELVO_BUILD_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
fi
targets=(Zelvo_transfer)
if grep -qs 'add_executable(zelvo_ports' "$source_dir/tools/port_finder/CMakeLists.txt"; then
  targets+=(zelvo_ports)
fi
cmake --build "$lab_dir" -j "$jobs" --target "${targets[@]}" >/dev/null

probe=$guest_dir/lab_probe
if [ ! -x "$probe" ] || [ "$source_dir/tests/lab/lab_probe.cpp" -nt "$probe" ]; then
  c++ -std=c++20 -O2 -Wall -Wextra -static -o "$probe" "$source_dir/tests/lab/lab_probe.cpp"
fi

bare_sender=$guest_dir/zelvo_bare_sender
bare_source=$source_dir/tools/benchmark/bare_sender.c
if [ ! -x "$bare_sender" ] || [ "$bare_source" -nt "$bare_sender" ]; then
  cc -std=c11 -O2 -Wall -Wextra -static -o "$bare_sender" "$bare_source"
fi

# The kernel that the distribution's kernel metapackage names. Package
# lists that are missing or out of date (the mirror no longer has that
# version) are brought up to date once, and the download tried again.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1
}
fetch_kernel() {
  local package
  package=$(kernel_package)
  [ -n "$package" ] || return 1
  echo "lab: fetching $package"
  (
    cd "$guest_dir/packages" || exit 1
    apt-get download -q "$package" 2>&1 |
      { grep -v '^W: Download is performed unsandboxed' || true; }
  )
}
kernel_deb=$(find "$guest_dir/packages" -name 'linux-image-*.deb' -print -quit)
if [ -z "$kernel_deb" ]; then
  if ! fetch_kernel; then
    sudo_command=()
    if [ "$(id -u)" -ne 0 ]; then sudo_command=(sudo); fi
    "${sudo_command[@]}" apt-get update -qq
    fetch_kernel
  fi
  kernel_deb=$(find "$guest_dir/packages" -name 'linux-image-*.deb' -print -quit)
  [ -n "$kernel_deb" ] || { echo "lab: the kernel package could not be fetched" >&2; exit 1; }
fi

kernel_root=$guest_dir/kernel
if [ ! -f "$kernel_root/unpacked" ] || [ "$kernel_deb" -nt "$kernel_root/unpacked" ]; then
  rm -rf "$kernel_root"
  mkdir -p "$kernel_root"
  dpkg-deb -x "$kernel_deb" "$kernel_root"
  touch "$kernel_root/unpacked"
fi
kernel_version=$(ls "$kernel_root/lib/modules")
[ -f "$kernel_root/lib/modules/$kernel_version/modules.dep" ] ||
  depmod -b "$kernel_root" "$kernel_version"

# bzImage holds an xz-compressed ELF; booted directly (its PVH entry), the
# guest skips the decompressor and the real-mode set-up.
vmlinux=$guest_dir/vmlinux
if [ ! -f "$vmlinux" ] || [ "$kernel_deb" -nt "$vmlinux" ]; then
  vmlinuz=$(ls "$kernel_root"/boot/vmlinuz-*)
  offset=$(grep -abo -m 1 "$(printf '\3757zXZ')" "$vmlinuz" | head -n 1 | cut -d: -f1)
  # xz stops at the end of its stream; tail may then see a closed pipe.
  { tail -c "+$((offset + 1))" "$vmlinuz" || true; } | xz -dc --single-stream >"$vmlinux.new"
  [ "$(head -c 4 "$vmlinux.new" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] ||
    { echo "lab: no ELF kernel inside $vmlinuz" >&2; exit 1; }
  mv "$vmlinux.new" "$vmlinux"
fi
echo "$kernel_version" >"$guest_dir/kernel-version"

# The initramfs: busybox, the modules in load order, the programs, the
# scenarios' guest side and their command files.
busybox=$(command -v busybox)
if ldd "$busybox" >/dev/null 2>&1; then
  echo "lab: $busybox is not static (install busybox-static)" >&2
  exit 1
fi
root=$guest_dir/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lab/modules,lab/files}
cp "$busybox" "$root/bin/busybox"
cp "$lab_dir/Zelvo_transfer" "$root/bin/"
found_ports=$(find "$lab_dir" -name zelvo_ports -type f -perm -u+x -print -quit)
if [ -n "$found_ports" ]; then cp "$found_ports" "$root/bin/"; fi
cp "$probe" "$bare_sender" "$root/bin/"
cp "$source_dir/tests/lab/guest_init.sh" "$root/init"
cp "$source_dir/tests/lab/acm_gadget.sh" "$root/bin/acm_gadget"
chmod 755 "$root/init" "$root/bin/acm_gadget"
cp "$source_dir"/tests/lab/files/* "$root/lab/files/"
: >"$root/lab/modules/order"
# The CDC ACM device: virtio_console for its relay's channel to the host,
# dummy_hcd, the gadget's ACM function and cdc_acm, and the gadget itself
# last, once its driver is there to bind it.
for module in xhci_pci ftdi_sio virtio_pci virtio_console dummy_hcd usb_f_acm cdc_acm g_serial; do
  modprobe -S "$kernel_version" -d "$kernel_root" --show-depends "$module" |
    while read -r kind path _; do
      [ "$kind" = insmod ] || continue
      name=$(basename "$path")
      case $name in
        *.xz) name=${name%.xz}; [ -f "$root/lab/modules/$name" ] || xz -dc "$path" >"$root/lab/modules/$name" ;;
        *.zst) name=${name%.zst}; [ -f "$root/lab/modules/$name" ] || zstd -qdc "$path" >"$root/lab/modules/$name" ;;
        *) [ -f "$root/lab/modules/$name" ] || cp "$path" "$root/lab/modules/$name" ;;
      esac
      grep -qx "$name" "$root/lab/modules/order" || echo "$name" >>"$root/lab/modules/order"
    done
done
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$guest_dir/initramfs.gz"
echo "lab: guest ready: kernel $kernel_version, initramfs $(du -k "$guest_dir/initramfs.gz" | cut -f1) KB"
