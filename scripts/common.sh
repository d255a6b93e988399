# Shared by the project's scripts: installing what the build and the tests
# need, building, and the private broker of scripts/run.

project_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KELMOSQUITTO_BUILD_DIR:-$project_dir/build}
state_dir=$project_dir/.local
broker_dir=$state_dir/broker

required_packages=(
  cmake g++ make pkg-config
  libmosquitto-dev libssl-dev mosquitto mosquitto-clients
  libgtest-dev openssl util-linux coreutils procps iproute2 valgrind
)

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
  install_packages "${required_packages[@]}"
}

# configure_and_build [extra cmake arguments...]
configure_and_build() {
  cmake -S "$project_dir" -B "$build_dir" "$@"
  cmake --build "$build_dir" -j "$(nproc)"
}

# run_suite [ctest arguments...]: the tests of $build_dir with ctest.
run_suite() {
  # Most tests wait on brokers and clocks, not on the CPU.
  local jobs=$(( $(nproc) * 2 > 16 ? $(nproc) * 2 : 16 ))
  (cd "$build_dir" && ctest --output-on-failure -j "$jobs" "$@")
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
