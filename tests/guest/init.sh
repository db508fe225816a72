#!/bin/busybox sh
# /init of the test guest: the real tool against zevirez-sim --usb, with the
# kernel's uhid, HID core and hidraw in between. Everything the host side
# checks goes to the serial console as lines that start with "@@ ":
#   begin NAME / out, err, sim LINE / status N / seconds S / simexit N /
#   file NAME, data BASE64 (gzip), eof / end ... done
/bin/busybox mkdir -p /proc /sys /dev /tmp /state
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
. /etc/guest.env

say() { echo "@@ $*"; }

for m in $(cat /modules/order); do
    insmod "/modules/$m" || say "note insmod $m failed"
done

names() {
    for u in /sys/class/hidraw/*/device/uevent; do
        [ -e "$u" ] && sed -n 's/^HID_NAME=//p' "$u"
    done
}

devices() {
    for u in /sys/class/hidraw/*/device/uevent; do
        [ -e "$u" ] && grep -E '^HID_(NAME|ID)=' "$u"
    done
}

wait_for_name() {
    i=0
    while [ $i -lt 200 ]; do
        names | grep -qxF "$1" && return 0
        sleep 0.05
        i=$((i + 1))
    done
    say "note no device named $1 appeared"
    return 1
}

# sim_start NAME OPTIONS...: a simulator whose device NAME has appeared.
sim_start() {
    want=$1
    shift
    zevirez-sim "$@" > /tmp/sim.log 2>&1 &
    SIM=$!
    wait_for_name "$want"
}

sim_stop() {
    kill "$SIM"
    wait "$SIM"
    say "simexit $?"
    awk '{ print "@@ sim " $0 }' /tmp/sim.log
    i=0
    while [ -n "$(names)" ] && [ $i -lt 100 ]; do
        sleep 0.05
        i=$((i + 1))
    done
}

# run COMMAND...: its output, exit status and duration.
run() {
    t0=$(cut -d' ' -f1 /proc/uptime)
    "$@" > /tmp/out 2> /tmp/err
    status=$?
    t1=$(cut -d' ' -f1 /proc/uptime)
    awk '{ print "@@ out " $0 }' /tmp/out
    awk '{ print "@@ err " $0 }' /tmp/err
    say "status $status"
    say "seconds $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
}

dump() {
    say "file $1"
    gzip -c "$2" | base64 | awk '{ print "@@ data " $0 }'
    say "eof"
}

say "begin device"
sim_start "Ulvark VX1" --usb
run devices
sim_stop
say "end"

say "begin reboot"
sim_start "Ulvark VX1" --usb
run zevirez reboot usb
sim_stop
say "end"

say "begin startloader"
sim_start "Ulvark VX1" --usb --state /state/startloader
run zevirez startloader usb
say "begin-devices"
devices | awk '{ print "@@ device " $0 }'
sim_stop
say "end"

say "begin armupgrade"
sim_start "Ulvark VX1" --usb --state /state/arm
run zevirez armupgrade usb /data/main.hex
sim_stop
dump main-flash /state/arm/main-flash.bin
say "end"

# What armupgrade left, saved and compared again through hidraw.
say "begin armdump"
sim_start "Ulvark VX1" --usb --state /state/arm
run zevirez armdump usb /tmp/saved.hex
sim_stop
say "end"

say "begin verify"
sim_start "Ulvark VX1" --usb --state /state/arm
run zevirez verify usb /tmp/saved.hex
sim_stop
say "end"

say "begin spiupgrade"
sim_start "Ulvark VX1" --usb --state /state/spi
run zevirez spiupgrade usb /data/slave.hex
sim_stop
dump slave-flash /state/spi/slave-flash.bin
say "end"

say "begin pack"
run zevirez-pack /tmp/firmware.zrp micr=/data/package-main.hex slav=/data/package-slave.hex
say "end"

say "begin upgrade"
sim_start "Ulvark VX1" --usb --state /state/upgrade
run zevirez upgrade usb /tmp/firmware.zrp
sim_stop
dump main-flash /state/upgrade/main-flash.bin
dump slave-flash /state/upgrade/slave-flash.bin
say "end"

say "begin match"
sim_start "Ulvark VX1" --usb
run zevirez reboot "usb:Ulvark VX1"
sim_stop
say "end"

say "begin nomatch"
sim_start "Ulvark VX1" --usb
run zevirez reboot usb:Nope
sim_stop
say "end"

say "begin silent"
sim_start "Ulvark VX1" --usb --drop 1 --seed 1
run zevirez reboot usb
sim_stop
say "end"

# Two controllers side by side, the other one already in its bootloader.
say "begin several-refused"
zevirez-sim --usb "Ulvark Car 7" --usb-location bench-1 --state /state/car7 > /tmp/sim.log 2>&1 &
SIM=$!
wait_for_name "Ulvark Car 7"
zevirez-sim --usb "Ulvark Car 9" --usb-location bench-2 --bootloader --state /state/car9 \
    > /tmp/sim2.log 2>&1 &
SIM2=$!
wait_for_name UlvarkBootLoader
run zevirez reboot usb
say "end"

say "begin several"
run zevirez armupgrade "usb:Ulvark Car 7" /data/main.hex
kill "$SIM2"
wait "$SIM2"
say "simexit $?"
sim_stop
dump car7-main-flash /state/car7/main-flash.bin
dump car9-main-flash /state/car9/main-flash.bin
say "end"

say "begin nouhid"
rm /dev/uhid
run zevirez-sim --usb
say "end"

say "done"
poweroff -f
