# Shared by the project's scripts: installing what the build and the tests
# need, building, and running the suite.

project_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KELMOSQUITTO_BUILD_DIR:-$project_dir/build}
# Where scripts/run keeps its private broker; tests give each run its own.
state_dir=${KELMOSQUITTO_STATE_DIR:-$project_dir/.local}
broker_dir=$state_dir/broker

# What scripts/run needs: the build, the broker and its clients, and the tools
# the scripts call (openssl; flock and setsid of util-linux).
run_packages=(
  cmake g++ make pkg-config
  libmosquitto-dev mosquitto mosquitto-clients
  openssl util-linux coreutils
)
# What the test suite and the benchmarks need besides (ss of iproute2, ps of
# procps for looking into a failed run).
test_packages=(libgtest-dev procps iproute2 valgrind)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

# Installs the Debian packages in "$@" that are not installed yet.
install_packages() {
  local missing=() package
  for package in "$@"; do
    if [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" != "install ok installed" ]; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing ${missing[*]} ..." >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" </dev/null >&2
}

install_dependencies() {
  install_packages "${run_packages[@]}" "${test_packages[@]}"
}

build_jobs() {
  nproc
}

# configure_and_build [extra cmake arguments...]
configure_and_build() {
  cmake -S "$project_dir" -B "$build_dir" "$@"
  cmake --build "$build_dir" -j "$(build_jobs)"
}

# The lines of a build that say what is being compiled and linked, shortened
# to the source or the product, as they come.
show_build_steps() {
  sed -un -e 's#^\(\[ *[0-9]*%\]\) Building CXX object \(.*/\)\{0,1\}CMakeFiles/[^/]*\.dir/\(.*\)\.o$#  \1 compiling \2\3#p' \
          -e 's#^\(\[ *[0-9]*%\]\) Linking CXX \(.*\)#  \1 linking \2#p'
}

# The unfinished tests of a ctest run, every 20 seconds, so that a person
# sees what the last minutes are waiting for.
# show_running_tests FINISHED_FILE ALL_FILE
show_running_tests() {
  local finished=$1 all=$2 seconds=0 left
  # The sleep holds no output open, so that a reader of the output is not kept waiting.
  while sleep 20 </dev/null >/dev/null 2>&1; do
    seconds=$((seconds + 20))
    left=$(grep -vxF -f "$finished" "$all" 2>/dev/null || true)
    [ -n "$left" ] || continue
    if [ "$(printf '%s\n' "$left" | wc -l)" -le 6 ]; then
      echo "... ${seconds} s, still running: $(printf '%s\n' "$left" | paste -sd ' ')"
    else
      echo "... ${seconds} s, $(wc -l <"$finished") of $(wc -l <"$all") tests done"
    fi
  done
}

# run_suite [ctest arguments...]: the tests of $build_dir with ctest.
run_suite() {
  # Most tests wait on brokers and clocks, not on the CPU.
  local jobs=$(( $(nproc) * 2 > 16 ? $(nproc) * 2 : 16 ))
  local lists status=0 ticker
  lists=$(mktemp -d)
  (cd "$build_dir" && ctest -N "$@" 2>/dev/null) |
    sed -n 's/^ *Test *#[0-9]*: \([^ ]*\).*/\1/p' >"$lists/all" || true
  : >"$lists/finished"
  show_running_tests "$lists/finished" "$lists/all" &
  ticker=$!
  # Line-buffered, so that each result shows (and counts) as it comes.
  (cd "$build_dir" && stdbuf -oL ctest --output-on-failure -j "$jobs" "$@") 2>&1 |
    while IFS= read -r line; do
      printf '%s\n' "$line"
      if [[ $line =~ Test\ +#[0-9]+:\ ([^ ]+)\ [^#]*(Passed|Failed|\*\*\*|Not\ Run|Skipped) ]]; then
        printf '%s\n' "${BASH_REMATCH[1]}" >>"$lists/finished"
      fi
    done || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  rm -rf "$lists"
  return "$status"
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# The broker's program: Debian puts it in /usr/sbin, which is not on every
# user's PATH.
mosquitto_program() {
  command -v mosquitto 2>/dev/null || echo /usr/sbin/mosquitto
}
