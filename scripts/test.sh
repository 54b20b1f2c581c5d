#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times:
# a normal build, AddressSanitizer+UndefinedBehaviorSanitizer, and the threaded
# tests under ThreadSanitizer (built with clang, the others with gcc). Tests run
# in a private network namespace with only loopback up, so nothing a test sends
# can leave this machine. Every suite runs whatever the others did; the run
# ends with each suite's result and fails if any of them failed.
#
# The suites spend most of their time waiting (on line time-outs, virtual X
# servers, other processes), so the next trees are built meanwhile, at the
# lowest priority: the normal tree is built first, then its suite runs while
# the TSan, ASan and benchmark builds go on behind it, one after the other;
# each later suite starts as soon as its tree is built (the small TSan tree
# first, so that its suite runs while the large ASan tree builds). The tests
# keep the CPU they ask for (a niced build only takes what they leave idle).
# For the same reason CTest runs four tests per core, and the GUI tests,
# which keep a core busy as they draw, take their share of four "cpu" units
# per core (tests/CMakeLists.txt): no more of them run at once than the
# cores can draw.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test || exit 1

jobs=$(nproc)
out="$root/build"
reports="$out/sanitizer-reports"
declare -A result

# Each step's wall, user and system time (with its children's) follows it.
# (A suite is timed in its own shell: the main shell also collects the builds
# behind the suites when they end, and would add their time to the suite's.)
export TIMEFORMAT="   %R s wall, %U s user, %S s system"

# Every tree keeps line tables only as debug information and compiles the
# library, the program's libraries and the tests of several sources eight to
# a compiler run (cmake/BuildTime.cmake says why); the sanitizer trees build
# at -O1.
configure() {
  local name=$1; shift
  echo "== configure: $name"
  time cmake -S "$root" -B "$out/$name" -G Ninja -DBVT_WERROR=ON \
    -DBVT_LINE_TABLES_ONLY=ON -DBVT_UNITY_BUILD=ON "$@" >/dev/null
}

# The builds that run behind the suites: one background job builds them in
# turn at the lowest priority, each into its log, and leaves its exit status
# in <log>.rc when it ends; wait_build shows the log once it is there.
background_builds() {
  local step log
  for step in "$@"; do
    local tree=${step%%:*} target=${step#*:}
    log="$out/$tree/build-$target.log"
    { time nice -n 19 cmake --build "$out/$tree" -j "$jobs" --target "$target"; } >"$log" 2>&1
    echo $? >"$log.rc"
  done
}
wait_build() {
  local tree=$1 target=$2 log="$out/$1/build-$2.log"
  while [ ! -e "$log.rc" ] && kill -0 "$builder" 2>/dev/null; do sleep 1; done
  echo "== build: $tree ($target, behind the tests)"
  cat "$log" 2>/dev/null
  [ "$(cat "$log.rc" 2>/dev/null)" = 0 ]
}

# Runs its arguments in a fresh network namespace with lo up.
in_netns() {
  local map=()
  [ "$(id -u)" = 0 ] || map=(--map-root-user)
  unshare --net "${map[@]}" -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
}

# Runs one tree's tests (with the caller's environment, under the command in
# $launch if set, with the extra ctest arguments given) and records the
# result: CTest's count, and any sanitizer report the suite left.
run_suite() {
  local name=$1; shift
  echo "== tests: $name"
  local log="$out/$name/ctest.log" rc=0
  local spec="$out/$name/cpu-units.json"
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' \
    "$((jobs * 4))" >"$spec"
  in_netns bash -c 'time "$@"' suite ${launch:-} ctest --test-dir "$out/$name" --output-on-failure \
    -j "$((jobs * 4))" --resource-spec-file "$spec" "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  local summary
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
  result[$name]="${summary:-ctest exited with $rc}"
  if [[ "$summary" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[1]))
    total_passed=$((total_passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  else
    total_failed=$((total_failed + 1))
  fi
  if compgen -G "$reports/$name/*" >/dev/null; then
    echo "Sanitizer reports ($name):" >&2
    cat "$reports/$name"/* >&2
    result[$name]+="; sanitizer reports in $reports/$name"
    total_failed=$((total_failed + 1))
    rc=1
  fi
  [ "$rc" = 0 ] || failed+=("$name")
}

failed=()
total_passed=0
total_failed=0
rm -rf "$reports"
mkdir -p "$reports/normal" "$reports/tsan" "$reports/asan"

build_failed() {
  result[$1]="build failed"
  failed+=("$1")
  total_failed=$((total_failed + 1))
}

# One format for the whole source (.clang-format): a file that differs from
# it fails the run, and the run goes on to show every other result.
echo "== format"
format_files() {
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z -- 'lib/*.cpp' 'lib/*.h' 'include/*.h' 'app/*.cpp' 'app/*.h' \
      'tools/*.cpp' 'tools/*.h' 'tests/*.cpp' 'tests/*.h'
  else
    (cd "$root" && find lib include app tools tests -type f \( -name '*.cpp' -o -name '*.h' \) -print0)
  fi
}
if (cd "$root" && format_files | xargs -0 clang-format --dry-run -Werror); then
  result[format]="as .clang-format says"
else
  result[format]="differs from .clang-format (clang-format -i on the files named above)"
  failed+=(format)
  total_failed=$((total_failed + 1))
fi

# Configured first, all three, so that the builds behind the suites need
# nothing more from this shell. The normal tree builds everything but the
# benchmarks, which are not run here (bench/CMakeLists.txt says how); they
# are built last behind the suites, so that one that no longer compiles
# fails the run. The ThreadSanitizer tree uses clang, so code only one
# compiler accepts cannot land; it builds only what the threaded tests need
# (bvt_threaded_tests).
configured=()
configure normal -DCMAKE_BUILD_TYPE=RelWithDebInfo && configured+=(normal)
configure asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBVT_SANITIZER=asan -DBVT_BUILD_BENCHMARKS=OFF &&
  configured+=(asan)
configure tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBVT_SANITIZER=tsan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBVT_BUILD_APP=OFF -DBVT_BUILD_BENCHMARKS=OFF && configured+=(tsan)
is_configured() { [[ " ${configured[*]} " == *" $1 "* ]]; }

normal_built=0
if is_configured normal; then
  echo "== build: normal"
  time cmake --build "$out/normal" -j "$jobs" && normal_built=1
fi

# Everything else is built behind the suites from here on.
later=()
is_configured tsan && later+=(tsan:bvt_threaded_tests)
is_configured asan && later+=(asan:all)
[ "$normal_built" = 1 ] && later+=(normal:bvt_benchmarks)
for step in "${later[@]}"; do rm -f "$out/${step%%:*}/build-${step#*:}.log.rc"; done
background_builds "${later[@]}" &
builder=$!
# Should this shell end early, the builds behind it end with it.
tree_of() {
  local child
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree_of "$child"; done
}
kill_tree() {
  local pids
  pids=$(tree_of "$1")
  kill $pids 2>/dev/null
}
trap 'kill_tree "$builder"' EXIT
trap 'exit 143' TERM INT

if [ "$normal_built" = 1 ]; then
  run_suite normal
else
  build_failed normal
fi

# ThreadSanitizer needs a predictable address layout on kernels with high mmap
# randomisation; setarch -R switches randomisation off for the run.
if is_configured tsan && wait_build tsan bvt_threaded_tests; then
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$reports/tsan/tsan" \
    launch="setarch $(uname -m) -R" run_suite tsan -L threaded
else
  build_failed tsan
fi

# The GUI tests (label "gui") run in both gcc trees, each test binary under its
# own virtual X server (tests/gui/run-gui-test.sh). The toolkit keeps some
# caches for the life of the process: tests/gui/lsan-toolkit.supp lists them.
if is_configured asan && wait_build asan all; then
  ASAN_OPTIONS="halt_on_error=1 abort_on_error=0 detect_leaks=1 log_path=$reports/asan/asan" \
  LSAN_OPTIONS="suppressions=$root/tests/gui/lsan-toolkit.supp print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 log_path=$reports/asan/ubsan" \
    run_suite asan
else
  build_failed asan
fi

if [ "$normal_built" = 1 ]; then
  if wait_build normal bvt_benchmarks; then
    result[benchmarks]="built (not run)"
  else
    build_failed benchmarks
  fi
fi
wait "$builder"
trap - EXIT

echo "== results"
for name in format normal asan tsan benchmarks; do
  [ "$name" = benchmarks ] && [ -z "${result[$name]:-}" ] && continue
  echo "$name: ${result[$name]:-not run}"
done
# A failed build or a sanitizer report counts as one failure more.
echo "total: $total_passed passed, $total_failed failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
