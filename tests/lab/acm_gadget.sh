#!/bin/busybox sh
# shellcheck shell=dash
# The field lab guest's CDC ACM device: a USB gadget (g_serial on
# dummy_hcd's virtual controller pair) that cdc_acm drives as ttyACM0, and
# the regulator's side of it, ttyGS0, relayed to the host's simulator over
# the virtio serial port named zelvo.acm.
#   acm_gadget relay    starts the relay (the host's simulator is connected)
#   acm_gadget stop     ends the relay: ttyGS0 is closed after it
#   acm_gadget unplug   ends the relay and unloads the gadget: a USB unplug
#   acm_gadget plug     loads the gadget afresh and waits for ttyACM0; until
#                       a relay opens ttyGS0 its endpoint takes no byte
# Answers start with "@@", as the guest's other answers do.
pid_file=/tmp/relay.pid

channel() {
  for port in /sys/class/virtio-ports/*; do
    [ "$(cat "$port/name" 2>/dev/null)" = zelvo.acm ] && echo "/dev/${port##*/}"
  done
}

stop_relay() {
  [ -f $pid_file ] || return 0
  pid=$(cat $pid_file)
  kill "$pid" 2>/dev/null
  while [ -d "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; do
    usleep 5000
  done
  rm -f $pid_file
}

case $1 in
  relay)
    stop_relay
    rm -f /tmp/relay.ready
    lab_probe relay /dev/ttyGS0 "$(channel)" </dev/null >/tmp/relay.log 2>&1 &
    echo $! >$pid_file
    tries=0
    while [ ! -f /tmp/relay.ready ] && [ $tries -lt 500 ]; do
      usleep 10000
      tries=$((tries + 1))
    done
    if [ -f /tmp/relay.ready ]; then echo "@@RELAY ok"; else echo "@@RELAY failed $(cat /tmp/relay.log)"; fi
    ;;
  stop) stop_relay ;;
  unplug)
    stop_relay
    rmmod g_serial
    ;;
  plug)
    insmod /lab/modules/g_serial.ko
    lab_probe wait /dev/ttyACM0 present 10000
    ;;
  *) echo "usage: acm_gadget relay|stop|unplug|plug" >&2; exit 2 ;;
esac
