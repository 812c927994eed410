# Pieces shared by scripts/test and scripts/test-rounds; sourced from the repository's root
# with $root set. The counting functions add to the callers' totals: passed, failed,
# skipped, failures and skipped_names.

note() { printf '\n==== %s\n' "$*"; }

# Adds the counts of a ctest run (its "N tests failed out of M" line) to the totals.
count_ctest() {
  local log=$1 label=$2 line total bad skip
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    local why="no test summary"
    if grep -q 'No tests were found' "$log"; then why="no test ran"; fi
    failed=$((failed + 1)); failures+=("$label: $why"); return 0
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  # Tests that skipped themselves (no sshd here, say) are not counted as passed; disabled
  # ones are outside ctest's total but did not run either.
  local did_not_run disabled
  did_not_run=$(sed -n '/The following tests did not run:/,/^$/p' "$log")
  skip=$(grep -c '(Skipped)$' <<<"$did_not_run")
  disabled=$(grep -c '(Disabled)$' <<<"$did_not_run")
  while read -r t; do skipped_names+=("$label: $t"); done < <(
    grep -E '\((Skipped|Disabled)\)$' <<<"$did_not_run" | sed -E 's/^[[:space:]]+[0-9]+ - //')
  passed=$((passed + total - bad - skip)); failed=$((failed + bad)); skipped=$((skipped + skip + disabled))
  [ "$bad" -eq 0 ] || failures+=("$label: $bad failed")
  # Name each failed test, so the summary at the end says which.
  while read -r t; do failures+=("$label: $t"); done < <(
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' | sed -E 's/^[[:space:]]+//')
}

# Adds the counts of a page test run (its log, npm's exit status) to the totals. The
# page's own reporter ends with "page: N passed, N failed" after a "page failed:
# <file> > <test>" line per failure, so the summary at the end counts and names them.
count_page() {
  local page_log=$1 page_rc=$2 counts page_passed page_failed t
  counts=$(grep -E '^page: [0-9]+ passed, [0-9]+ failed' "$page_log" | tail -n 1)
  page_passed=$(sed -nE 's/^page: ([0-9]+) passed.*/\1/p' <<<"$counts")
  page_failed=$(sed -nE 's/.* ([0-9]+) failed.*/\1/p' <<<"$counts")
  passed=$((passed + ${page_passed:-0}))
  if [ "$page_rc" != 0 ] || [ -z "$counts" ] || [ "${page_failed:-0}" != 0 ]; then
    [ "${page_failed:-0}" != 0 ] || page_failed=1
    failed=$((failed + page_failed)); failures+=("page tests")
    while read -r t; do failures+=("page tests: $t"); done < <(sed -n 's/^page failed: //p' "$page_log")
  fi
  while read -r t; do
    skipped=$((skipped + 1)); skipped_names+=("page tests: $t")
  done < <(sed -n 's/^page skipped: //p' "$page_log")
}

# Line tables only (-g1): sanitizer reports keep their function names, files and lines,
# and the compiler and linker skip the full debug info, about a third of the build.
# A warning in our code fails these builds (the ASan and fuzz trees compile with clang, the
# TSan tree with gcc).
configure() {  # dir, optimisation flag, extra cmake args...
  local dir=$1 opt=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$opt -g1" -DCMAKE_CXX_FLAGS_DEBUG= \
    -DCMAKE_C_FLAGS="$opt -g1" -DCMAKE_C_FLAGS_DEBUG= -DQUORVEL_WERROR=ON "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
tsan_options="halt_on_error=1 second_deadlock_stack=1"

# Services the tests use: a session bus with an unlocked Secret Service. The bus and what it
# starts get a runtime folder of their own, so its document portal mounts itself there and
# not on the user's one ~/.cache/doc, over every earlier run's.
run_with_services() {
  XDG_RUNTIME_DIR=$(mktemp -d) QUORVEL_END_PORTALS=1 dbus-run-session -- "$root/scripts/lib/with-keyring" "$@"
}

# The ASan+UBSan tree, built in full with $jobs compilers.
# The benchmarks are built here too, so that none stops compiling unseen (each adds one
# source on top of the libraries the tests link); they run only in release builds (scripts/bench).
# Unoptimised: the Asio and Beast coroutine code compiles in half the time at -O0, and the
# tests mostly wait on their peers. ThreadSanitizer and the fuzzers keep -O1: they need the speed.
# Unity batches: every source parses the same Asio, Beast, JSON and gtest headers, so
# compiling sixteen at once spares most of that parsing (the build is the run's longest step).
# clang: it compiles this code in half gcc's time at -O0, and a test program it builds
# starts in half the time. The ThreadSanitizer tree keeps gcc, the release build's compiler.
# One precompiled header of the library headers for all targets: a fifth less compiling.
build_asan() {
  configure build/asan -O0 -DQUORVEL_SANITIZE=address -DQUORVEL_BENCH=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUORVEL_PCH=ON \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 && cmake --build build/asan -j "$jobs"
}

# The ThreadSanitizer run's programs and suites from scripts/tsan-tests.txt: tsan_targets
# (the programs) and tsan_regex (one ctest expression per suite); none when it lists nothing.
read_tsan_suites() {
  local lines l words t suites prefix s
  mapfile -t lines < <(sed -e 's/#.*//' "$root/scripts/tsan-tests.txt" | grep -v '^[[:space:]]*$')
  tsan_targets=(); tsan_regex=()
  for l in "${lines[@]}"; do
    read -r -a words <<<"$l"
    t=${words[0]}; suites=("${words[@]:1}")
    tsan_targets+=("$t")
    # unit_mcp_builtin SystemServer FetchServer -> ^unit\.mcp_builtin\.SystemServer\. and
    # ^unit\.mcp_builtin\.FetchServer\. (no groups: ctest's expressions take at most nine)
    prefix="^${t%%_*}\\.${t#*_}\\."
    if [ ${#suites[@]} -eq 0 ]; then tsan_regex+=("$prefix"); fi
    for s in "${suites[@]}"; do tsan_regex+=("$prefix$s\\."); done
  done
}

# The ThreadSanitizer tree, only the programs read_tsan_suites named.
# Unity batches as in the ASan build: on two cores this build takes the cycles the
# tests leave, and the run waits for it at the end.
build_tsan() {
  configure build/tsan -O1 -DQUORVEL_SANITIZE=thread -DQUORVEL_APP=OFF -DQUORVEL_BENCH=OFF \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 -DQUORVEL_PCH=ON \
    -DQUORVEL_TEST_SUITES_FILE="$root/scripts/tsan-tests.txt" \
    && cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
}
