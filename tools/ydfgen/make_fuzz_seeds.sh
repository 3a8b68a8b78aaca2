#!/usr/bin/env bash
# Encodes the protobuf text seeds of the fuzz targets with protoc.
# Each fuzz/corpus/<target>/<name>.txt that names its type on its first line
# ("# package.type") is encoded into <name>.bin beside it. A second line
# "# first byte: N" puts the byte N before the message (the targets that
# pick a type or a kind from their first input byte).
# Seeds that are not messages are written from text here too: the "reload"
# payloads of fuzz_gamesys_resources (see write_reload_payload).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
path=$(ls -d "$root"/engine/*/proto | paste -sd: -)
# shellcheck disable=SC2046
schemas=$(for f in "$root"/engine/*/proto/*.proto; do basename "$f"; done | sort | tr '\n' ' ')

for text in "$root"/fuzz/corpus/*/*.txt; do
  first=$(head -n 1 "$text")
  case "$first" in
    "# "*.*) ;;
    *) continue ;;
  esac
  type=${first#"# "}
  out="${text%.txt}.bin"
  second=$(sed -n 2p "$text")
  : > "$out"
  case "$second" in
    "# first byte: "*)
      printf "\\$(printf '%03o' "${second#"# first byte: "}")" > "$out" ;;
  esac
  # shellcheck disable=SC2086
  protoc --proto_path="$path" --encode="$type" $schemas < "$text" >> "$out"
done

# A "reload" record as posted to "@resource": the record (offset of the path
# list, count), the list of path offsets, then the paths, each ending in 0.
# Arguments: output file, first byte, paths.
write_reload_payload() {
  /usr/bin/python3 - "$@" <<'EOF'
import struct, sys
out, first, paths = sys.argv[1], int(sys.argv[2]), [p.encode() + b"\0" for p in sys.argv[3:]]
record = 16
strings = record + 8 * len(paths)
offsets, blob = [], b""
for p in paths:
    offsets.append(strings + len(blob))
    blob += p
data = struct.pack("<QII", record, len(paths), 0) + b"".join(struct.pack("<Q", o) for o in offsets) + blob
open(out, "wb").write(bytes([first]) + data)
EOF
}
corpus="$root/fuzz/corpus/fuzz_gamesys_resources"
write_reload_payload "$corpus/reload_all.bin" 3 /main/main.camerac /main/main.factoryc /main/main.collectionfactoryc
write_reload_payload "$corpus/reload_missing.bin" 3 /main/missing.camerac /fuzz.camerac ""

# Records posted to "@render" as fuzz_render_messages lays them out: the kind
# byte (its index in the target's list), then the record's fields.
/usr/bin/python3 - "$root/fuzz/corpus/fuzz_render_messages" <<'EOF_RENDER'
import struct, sys
d = sys.argv[1] + "/"
open(d + "resize_0x0", "wb").write(bytes([4]) + struct.pack("<II", 0, 0))
open(d + "window_resized", "wb").write(bytes([3]) + struct.pack("<II", 960, 640))
open(d + "clear_color", "wb").write(bytes([5]) + struct.pack("<4f", 0.1, 0.2, 0.3, 1.0))
EOF_RENDER
