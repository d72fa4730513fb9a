#!/bin/sh
# can-utils through canaltool bridge, both ways, frame for frame:   canaltool_bridge.sh gadget|sim
#   gadget: the bridge joins SIM00001 (a gadget adapter) to vcan0, which it creates and
#           removes; the peer is SIM00002 on the same bus.
#   sim:    the bridge joins the simulated driver's SIM00001 to vcan1, an existing interface
#           that is down, which it brings up and leaves; the peers are the SIM00001 of other
#           processes on one simulated bus; vcan1 taken down and up again does not stop it.
# cansend's frames on the interface reach the peer's dump once, the peer's frames reach
# candump once, and neither comes back to where it came from: an echo would show as a frame
# twice in candump or in the dump (which on the simulated bus also hears the peer's sender).
mode=$1
bridge= candump= dump=
case $mode in
  gadget)
    driver=/opt/canalusb/libcanalusb.so.1 iface=vcan0 peer="2;SIM00002;500" peer_name=SIM00002 ;;
  sim)
    driver=$(ls /bin/libcanalusb-sim.so* | head -1) iface=vcan1 peer="1;SIM00001;500" peer_name=SIM00001
    export CANALUSB_SIM_BUS=bridge ;;
  *) echo "usage: $0 gadget|sim" >&2; exit 2 ;;
esac
tool="canaltool --driver $driver" # no function: $! must be canaltool itself
to_iface="123#DEADBEEF 7FF# 000#0102030405060708 1FFFFFFF#11 00000123#AABBCC 321#R 12345678#R5"
to_adapter="456#CAFE 00ABCDEF#0011223344556677 001#R2 7FE#FF"
after_bounce=5A5#01 bounced=
cd /tmp
failed() {
  echo "$*"
  for pid in $bridge $candump $dump; do kill -KILL $pid 2> /dev/null; done
  for f in bridge.err dump.err candump.txt dump.txt; do echo "$f:"; tail -12 $f; done
  exit 1
}
# Waits up to five seconds for a text in a file.
await() {
  i=0
  until grep -q "$2" "$1" 2> /dev/null; do
    [ $i -lt 50 ] || failed "no '$2' in $1"
    sleep 0.1
    i=$((i + 1))
  done
}
# Sends a signal and waits up to five seconds for the program to end; its exit status.
stop() {
  kill -$2 $1
  (sleep 5; kill -KILL $1 2> /dev/null) &
  watchdog=$!
  wait $1
  status=$?
  kill $watchdog 2> /dev/null
  [ $status -ne 137 ] || failed "$3 did not end within five seconds of SIG$2"
  return $status
}
# The frames of a candump -L log (either program's), one a line.
frames() { awk '{ print $3 }' "$1"; }

if [ $mode = sim ]; then
  ip link add dev $iface type vcan || failed "cannot create $iface"
fi
$tool --params "1;SIM00001;500" bridge $iface 2> bridge.err &
bridge=$!
await bridge.err bridging
# udev takes a new interface down and up once as it sets it up: let it finish first.
udevadm settle
candump -L $iface > candump.txt 2>&1 &
candump=$!
$tool --params "$peer" dump -L > dump.txt 2> dump.err &
dump=$!
if [ $mode = gadget ]; then
  await_channel_open.sh $peer_name || failed "the dump never opened its channel"
fi
sleep 1
echo "bridge, candump and dump running"

# Interface to adapter.
for frame in $to_iface; do cansend $iface $frame || failed "cansend $frame"; done
last=$(echo $to_iface | awk '{ print $NF }')
await dump.txt "$last"
# On the gadget bus one process at a time has the peer: the dump gives it up for the sender.
if [ $mode = gadget ]; then stop $dump INT dump || failed "dump ended with status $?"; fi
echo "$iface to adapter: done"

# Adapter to interface.
$tool --params "$peer" send $to_adapter 2> send.err || failed "send: $(cat send.err)"
last=$(echo $to_adapter | awk '{ print $NF }')
await candump.txt "$last"
sleep 1 # room for an echo to show up
echo "adapter to $iface: done"
stop $candump TERM candump # it ends when the interface goes down
if [ $mode = sim ]; then
  # The interface taken down and up again: the bridge says so and goes on.
  ip link set $iface down && ip link set $iface up || failed "cannot take $iface down and up"
  cansend $iface $after_bounce || failed "cansend $after_bounce"
  bounced=$after_bounce
  await dump.txt "$after_bounce"
  await bridge.err "$iface is down"
  echo "$iface down and up: done"
  stop $dump INT dump || failed "dump ended with status $?"
fi

stop $bridge TERM bridge || failed "the bridge ended with status $?"
cat bridge.err

expected_candump=$(echo $to_iface $to_adapter | tr ' ' '\n')
[ "$(frames candump.txt)" = "$expected_candump" ] || failed "candump did not see each frame once, in order"
# On the simulated bus the peer's dump also hears the peer's sender.
expected_dump=$to_iface
[ $mode = sim ] && expected_dump="$to_iface $to_adapter $bounced"
[ "$(frames dump.txt)" = "$(echo $expected_dump | tr ' ' '\n')" ] ||
  failed "the peer's dump did not receive each frame once, in order"
grep -q "^canaltool: $(echo $to_adapter | wc -w) frames to $iface, $(echo $to_iface $bounced | wc -w) to SIM00001, 0 not forwarded" bridge.err ||
  failed "the bridge's counts are not the frames sent"
if [ $mode = gadget ]; then
  [ ! -e /sys/class/net/$iface ] || failed "the bridge did not remove the $iface it created"
else
  [ -e /sys/class/net/$iface ] || failed "the bridge removed $iface, which it had not created"
fi
echo "$(echo $to_iface | wc -w) frames from $iface to the adapter, $(echo $to_adapter | wc -w) back, no echo"
