#!/usr/bin/env bash
# Builds the media fuzz target with clang-14's libFuzzer and runs it for a
# bounded time (default 60 s): tests/media/fuzz/run.sh [seconds]
# The seed corpus is made on the spot with ffmpeg (one small file per entry
# and container), prefixed with the byte that selects the entry.
set -euo pipefail
here="$(cd "$(dirname "$0")/../../.." && pwd)"
seconds="${1:-60}"
out="$here/build/fuzz-media"
mkdir -p "$out/corpus" "$out/seeds"
"$here/scripts/fuzz-compile.sh" "$out/media_fuzz" \
  -I "$here/src" \
  "$here/tests/media/fuzz/media_fuzz.cc" "$here"/src/media/*.cc "$here/src/platform/net_resolve.cc" "$here/src/platform/shared_library.cc" \
  $(pkg-config --cflags --libs libavformat libavcodec libswscale libavutil libcurl)
[ -z "${DRELIX_FUZZ_BUILD_ONLY:-}" ] || exit 0  # scripts/fuzz.sh builds every target first
prefix() {  # selector name: the seed file with its selector byte in front
  { printf "\\x$(printf %02x "$1")"; cat "$out/seeds/$2"; } > "$out/corpus/seed-$2"
}
seed() {  # selector name ffmpeg-output-args...
  local selector="$1" name="$2"; shift 2
  ffmpeg -v error -y -f lavfi -i "testsrc2=s=24x16:r=5" "$@" "$out/seeds/$name"
  prefix "$selector" "$name"
}
seed 0 a.png -frames:v 1
seed 0 a.jpg -frames:v 1
seed 1 a.webp -frames:v 1 -c:v libwebp
seed 0 a.gif -t 0.6
seed 2 a.mp4 -t 1 -c:v libx264 -pix_fmt yuv420p
seed 3 a.webm -t 1 -c:v libvpx-vp9 -deadline realtime
seed 2 a.mkv -t 1 -c:v ffv1
seed 4 b.jpg -frames:v 1
exiftool -q -overwrite_original -n -Orientation=6 "$out/seeds/b.jpg"
prefix 4 b.jpg
printf '\x05data:image/png;base64,aGVsbG8gd29ybGQ=' > "$out/corpus/seed-data-uri"
"$out/media_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 15
