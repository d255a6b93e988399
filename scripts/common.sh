# Shared by the project's scripts: installing what the build and the tests
# need, building, and running the suite.

# What runs before a script's work starts uses builtins where it can, not
# command substitutions: bash 5.2 can miss a Ctrl-C that comes as one ends.

# The folder above this file's, absolute and free of symbolic links.
scripts_here=$PWD
CDPATH='' cd -P -- "${BASH_SOURCE[0]%/*}/.."
project_dir=$PWD
cd -- "$scripts_here"
unset scripts_here
build_dir=${KELMOSQUITTO_BUILD_DIR:-$project_dir/build}
# Where scripts/run keeps its private broker; tests give each run its own.
# Absolute, because the broker's command line names its config by this path.
if [ -n "${KELMOSQUITTO_STATE_DIR:-}" ]; then
  state_dir=$(realpath -m -- "$KELMOSQUITTO_STATE_DIR")
else
  state_dir=$project_dir/.local
fi
broker_dir=$state_dir/broker

# What scripts/run needs: the build, the broker and its clients, and the tools
# the scripts call (openssl; flock and setsid of util-linux).
run_packages=(
  cmake g++ make pkg-config
  libmosquitto-dev libssl-dev libsqlite3-dev mosquitto mosquitto-clients
  openssl util-linux coreutils
)
# What scripts/package needs besides: the Debian tools that build and check
# the packages (the suite builds them too); dpkg-buildpackage insists on
# build-essential, whatever compilers are installed.
package_packages=(build-essential debhelper dpkg-dev lintian)
# What the test suite and the benchmarks need besides: pgrep of procps names
# the running cases; mount hides programs in a test; ss of iproute2 shows who
# holds a port, and its tc slows a link; nft of nftables cuts a link in a
# test's network namespace;
# rabbitmq-server (with Erlang) runs the cluster that the failover test kills
# a node of.
test_packages=(libgtest-dev procps mount iproute2 valgrind nftables rabbitmq-server "${package_packages[@]}")

as_root() {
  if [ "$EUID" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

# Installs the Debian packages in "$@" that are not installed yet.
install_packages() {
  local -A installed=()
  local missing=() package status
  # One query for all; a package that dpkg does not know gives no line.
  while read -r package status; do
    [ "$status" = "install ok installed" ] && installed[${package%%:*}]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null)
  for package in "$@"; do
    [ -n "${installed[$package]:-}" ] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing ${missing[*]} ..." >&2
  # Another install on the machine (a second checkout's scripts) holds dpkg's
  # lock for a while: wait for it rather than fail.
  local wait_lock=(-o DPkg::Lock::Timeout=600)
  as_root env DEBIAN_FRONTEND=noninteractive apt-get "${wait_lock[@]}" update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get "${wait_lock[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}" </dev/null >&2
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

# Every 20 seconds, the cases that the ctest child of the shell with pid
# $1 is running, so that a person sees what the last minutes wait for.
show_running_tests() {
  local shell=$1 seconds=0 ctest_pid pid argument name names
  # The sleep holds no output open, so that a reader of the output is not kept waiting.
  while sleep 20 </dev/null >/dev/null 2>&1; do
    seconds=$((seconds + 20))
    names=()
    for ctest_pid in $(pgrep -P "$shell" -x ctest); do
      for pid in $(pgrep -P "$ctest_pid"); do
        name=
        while IFS= read -r -d '' argument; do
          [ -n "$name" ] || name=${argument##*/}
          case "$argument" in --gtest_filter=*) name=${argument#--gtest_filter=} ;; esac
        done <"/proc/$pid/cmdline" 2>/dev/null
        [ -z "$name" ] || names+=("$name")
      done
    done
    if [ ${#names[@]} -gt 0 ] && [ ${#names[@]} -le 6 ]; then
      echo "... ${seconds} s, still running: ${names[*]}"
    elif [ ${#names[@]} -gt 6 ]; then
      echo "... ${seconds} s, ${#names[@]} cases running"
    fi
  done
}

# run_suite [ctest arguments...]: the tests of $build_dir with ctest.
run_suite() {
  # Most tests wait on brokers and clocks, not on the CPU.
  local jobs=$(( $(nproc) * 2 > 16 ? $(nproc) * 2 : 16 ))
  local status=0 ticker
  show_running_tests "$$" &
  ticker=$!
  (cd "$build_dir" && exec ctest --output-on-failure -j "$jobs" "$@") || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  return "$status"
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

