#!/bin/busybox sh
# shellcheck shell=dash
# The field lab guest's first process. It loads the USB serial modules,
# says it is ready on the console, then runs every line that the host sends
# on the console as a shell command, and says when each has finished.
# Answers for the host start with "@@".
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
# A lock directory as Debian has it, where the claim writes its lock files.
mkdir -p /run
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 1777 /run/lock
mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null
while read -r module; do
  insmod "/lab/modules/$module" || echo "@@MODULE $module failed"
done </lab/modules/order
stty -echo -onlcr
echo "@@READY $(uname -r) $(cut -d' ' -f1 /proc/uptime)"

# The port's terminal settings as stty -g shows them, read without holding
# the port longer than the one call.
settings() { echo "@@STTY $1 $(stty -F "/dev/$1" -g)"; }

while read -r line; do
  eval "$line"
  echo "@@DONE $?"
done
