#!/usr/bin/env bash
# A measured run of real programs in `vexlane x11`: for each program session
# a headless viewer watches from the start; prints the viewer's bytes and
# commands per minute and the host's share of the changed area that went as
# pixels. Usage: x11/measure/run.sh BUILD_BIN_DIR [SECONDS]
set -euo pipefail
bin=${1:?give the bin folder of a build}
secs=${2:-20}
port=5996
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A scripts=(
  [xterm]="xterm -fn fixed -geometry 80x24+0+0 -e sh -c 'sleep 1; seq 1 2000; cat' & sleep 2; xdotool search --sync --class XTerm windowfocus --sync; for i in \$(seq 1 20); do xdotool type --delay 20 'the quick brown fox jumps over the lazy dog'; xdotool key Return; done; sleep 30"
  [twm]="twm & xterm -geometry 60x20+10+10 & xlogo -geometry 200x200+300+200 & sleep 2; for i in \$(seq 1 30); do xdotool search --class XTerm windowmove \$((10 + i * 8)) \$((10 + i * 5)); sleep 0.2; xdotool search --class XLogo windowraise; sleep 0.2; xdotool search --class XTerm windowraise; done; sleep 30"
  [xclock]="xclock -update 1 -geometry 200x200+0+0 & sleep 60"
  [xeyes]="xeyes -geometry 300x200+0+0 & sleep 1; for i in \$(seq 1 100); do xdotool mousemove \$((i * 6)) \$((400 - i * 3)); sleep 0.1; done; sleep 30"
  [xcalc]="xcalc -geometry +0+0 & sleep 1; xdotool search --sync --class XCalc windowfocus --sync; for i in \$(seq 1 40); do xdotool type --delay 50 '12+34='; done; sleep 30"
  [xedit]="xedit -geometry 600x400+0+0 & sleep 1; xdotool search --sync --class Xedit windowfocus --sync; for i in \$(seq 1 20); do xdotool type --delay 20 'an editor line of some length'; xdotool key Return; done; sleep 30"
  [xlogo]="xlogo -geometry 300x300+0+0 & sleep 1; for i in \$(seq 1 20); do xdotool search --class XLogo windowsize \$((200 + i * 10)) \$((200 + i * 10)); sleep 0.3; done; sleep 30"
)
printf '| program | stream bytes/min | wire bytes/min | commands/min | changed area as pixels |\n|---|---|---|---|---|\n'
for name in xterm twm xclock xeyes xcalc xedit xlogo; do
  "$bin/vexlane" x11 --port $port --size 800x600 --token-out "$work/token" --seconds "$((secs + 2))" \
    -- sh -c "${scripts[$name]}" > "$work/host.out" 2> "$work/host.err" &
  host=$!
  for _ in $(seq 1 100); do grep -q "served on" "$work/host.out" 2>/dev/null && break; sleep 0.1; done
  "$bin/vexlane" view 127.0.0.1:$port --session x11 --resolution 800x600 --token-file "$work/token" \
    --headless --limit "$((secs * 1000))" > "$work/view.out" 2>&1 || true
  wait $host || true
  read -r wire stream commands seconds < <(sed -E 's/received ([0-9]+) bytes \(([0-9]+) stream bytes.*\), ([0-9]+) commands in ([0-9.]+) s/\1 \2 \3 \4/' "$work/view.out")
  share=$(sed -nE 's/.*pixels, ([0-9.]+%)\).*/\1/p' "$work/host.out")
  awk -v n="$name" -v w="$wire" -v s="$stream" -v c="$commands" -v t="$seconds" -v p="$share" \
    'BEGIN { printf "| %s | %.0f | %.0f | %.0f | %s |\n", n, s * 60 / t, w * 60 / t, c * 60 / t, p }'
  rm -f "$work/token" "$work/host.out"
done
