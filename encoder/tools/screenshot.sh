#!/bin/sh
# Takes a picture of the encoder window on a virtual X display.
#
# Usage: encoder/tools/screenshot.sh [BUILD_DIR] [OUTPUT.png]
#   BUILD_DIR   the CMake build folder holding bin/tovix (default: build/default)
#   OUTPUT.png  where the picture goes (default: tovix-form.png in the current folder)
#
# Needs xvfb-run (package xvfb), import (imagemagick) and xwininfo (x11-utils). The
# display runs at 96 dots per inch, so the form's twips map to pixels as on a common
# desktop. The picture is of the window alone, without a window manager's frame.
set -eu

build_dir=${1:-build/default}
output=${2:-tovix-form.png}
tovix="$build_dir/bin/tovix"

if [ ! -x "$tovix" ]; then
    echo "screenshot.sh: $tovix not found; build the target tovix first" >&2
    exit 1
fi
for tool in xvfb-run import xwininfo; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "screenshot.sh: $tool is missing" >&2
        exit 1
    fi
done

# Runs inside the virtual display: start the program, wait for its window, take the
# picture, end the program.
inner='
tovix=$1
output=$2
QT_QPA_PLATFORM=xcb "$tovix" &
pid=$!
tries=0
until xwininfo -name Form1 >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
        echo "screenshot.sh: the Form1 window did not appear" >&2
        kill "$pid" 2>/dev/null || true
        exit 1
    fi
    sleep 0.1
done
sleep 1 # let the first paint finish
status=0
import -window Form1 "$output" || status=$?
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
exit "$status"
'

xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" sh -c "$inner" sh "$tovix" "$output"
echo "screenshot.sh: wrote $output"
