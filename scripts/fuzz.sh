#!/usr/bin/env bash
# Builds the fuzz targets of the parsers of device, network and caller input
# with clang and libFuzzer (AddressSanitizer and UndefinedBehaviorSanitizer on)
# and runs one of them for a given time.
#   scripts/fuzz.sh TARGET [SECONDS]     e.g. scripts/fuzz.sh fuzz_adv_grab 60
#   scripts/fuzz.sh list
# Targets: the frame codecs (fuzz_vosk_grab fuzz_pelso_grab fuzz_adv_grab),
# the reply payload decoders (fuzz_payload_decoders), the identification
# reply (fuzz_cvt_info), the UDP discovery reply (fuzz_udp_reply), the Telnet
# receive decoder (fuzz_telnet_receive), the converter server's reply
# (fuzz_proxy_reply), port names (fuzz_port_names), event records
# (fuzz_event_records), and the program's controller configuration files
# (fuzz_ctr_config_file) and controller firmware files (fuzz_ctr_firmware_file),
# and its own texts: the settings file, the converter options file and the key
# editor's number entries (fuzz_app_texts).
# The run starts from the checked-in seeds (tests/fuzz/corpus/TARGET) and keeps
# what it finds in build/fuzz/corpus/TARGET; a crash is written to
# build/fuzz/artifacts/. Add a crash input to the seed directory under a name
# that says what it found, so every build replays it from then on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
targets=(fuzz_vosk_grab fuzz_pelso_grab fuzz_adv_grab fuzz_payload_decoders
         fuzz_cvt_info fuzz_udp_reply fuzz_telnet_receive fuzz_proxy_reply fuzz_port_names
         fuzz_event_records fuzz_ctr_config_file fuzz_ctr_firmware_file fuzz_app_texts)

target=${1:-}
seconds=${2:-60}
if [ -z "$target" ] || [ "$target" = list ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
case " ${targets[*]} " in
  *" $target "*) ;;
  *) echo "unknown target $target; one of: ${targets[*]}" >&2; exit 2 ;;
esac

out="$root/build/fuzz"
cmake -S "$root" -B "$out" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBVT_SANITIZER=asan -DBVT_FUZZ_ENGINE=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link -Wno-unknown-warning-option" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -Wno-unknown-warning-option" \
  -DBVT_BUILD_APP=OFF -DBVT_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$out" --target "$target" -j 3

corpus="$out/corpus/$target"
mkdir -p "$corpus" "$out/artifacts"
UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  "$out/tests/fuzz/$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts/$target-" -print_final_stats=1 \
    "$corpus" "$root/tests/fuzz/corpus/$target"
