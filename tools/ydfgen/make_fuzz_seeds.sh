#!/usr/bin/env bash
# Encodes the protobuf text seeds of the data description fuzzer with protoc.
# Each fuzz/corpus/fuzz_ydf_load/<name>.txt names its type on its first line
# ("# package.type"); the seed <name>.bin is written beside it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
corpus="$root/fuzz/corpus/fuzz_ydf_load"
path="$root/engine/resource/proto:$root/engine/script/proto:$root/engine/gameobject/proto:$root/engine/engine/proto"
schemas="manifest_ydf.proto resource_ydf.proto lua_source_ydf.proto struct_ydf.proto data_ydf.proto properties_ydf.proto lua_ydf.proto system_ydf.proto engine_ydf.proto"
for text in "$corpus"/*.txt; do
  type=$(head -n 1 "$text" | sed -e 's/^#[[:space:]]*//')
  # shellcheck disable=SC2086
  protoc --proto_path="$path" --encode="$type" $schemas < "$text" > "${text%.txt}.bin"
done
