# The options scripts/bench runs each benchmark program with, shared with the test command's run of
# every program (scripts/bench_smoke), so that a program which cannot write its output as the
# measurement needs it fails the tests.
# bench_run_options <program name> <runs> <CSV file> <name of the array to fill>
bench_run_options() {
  local -n into=$4
  case "$1" in
    # Each side's best repetition is read, in the order the program gives them.
    save_inventory_bench) into=("--benchmark_repetitions=$2") ;;
    # The program sets its own repetitions.
    page_fetch_bench) into=() ;;
    # Both sides interleaved in random order (the rest).
    *) into=("--benchmark_repetitions=$2" --benchmark_enable_random_interleaving=true) ;;
  esac
  into+=("--benchmark_out=$3" --benchmark_out_format=csv)
}
