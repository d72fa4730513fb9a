#!/bin/sh
# Two processes on the guest's bus: canaltool dump on the second adapter prints every frame
# that canaltool gen sends as fast as it can on the first, in order.
driver=/opt/canalusb/libcanalusb.so.1
frames=500
# The tools' status lines go to their error files, shown when something fails.
failed() {
  echo "$*"
  for tool in dump gen; do echo "canaltool $tool:"; tr '\r' '\n' < /tmp/$tool.err | tail -3; done
  exit 1
}
canaltool --driver $driver --params "2;SIM00002;500" dump -n $frames > /tmp/dump.txt 2> /tmp/dump.err &
dump=$!
await_channel_open.sh SIM00002 || failed "the dump never opened its channel"
canaltool --driver $driver --params "1;SIM00001;500" gen -g 0 -n $frames -I i -L 8 -D i \
  2> /tmp/gen.err || failed "gen failed"
status=0
wait $dump || status=$?
[ $status -eq 0 ] || failed "dump ended with status $status"
head -2 /tmp/dump.txt
tail -1 /tmp/dump.txt
awk -v frames=$frames '
  $1 != "SIM00002" || $2 != sprintf("%03X", NR - 1) || $3 != "[8]" { bad++ }
  END { if (bad || NR != frames) { print NR " frames, " bad + 0 " out of place"; exit 1 } }' \
  /tmp/dump.txt || failed "the dump is not the frames sent"
