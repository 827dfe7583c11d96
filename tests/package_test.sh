#!/usr/bin/env bash
# What an install gives an operator and a programmer, checked from outside:
# the daemon runs and names its version, systemd accepts both units, and a
# program outside the tree builds against trellum with find_package() and
# with pkg-config, links and runs.
#
#   package_test.sh prefix BUILD_DIR VERSION CMAKE CPACK
#       `cmake --install` into a temporary prefix; the units must name the
#       binary installed there. Needs no privilege.
#   package_test.sh deb BUILD_DIR VERSION CMAKE CPACK
#       builds the Debian package with cpack, installs it with dpkg, checks
#       the maintainer scripts' user and directories, and purges it again.
#       Needs root and dpkg, and a machine without corvane on it: whatever
#       it finds of corvane it could not put back, so it skips instead.
#
# Exits 0 when every check passes, 77 (ctest's skip) when the machine can't
# run the checks, 1 otherwise. Ends no process it did not start, and leaves
# nothing behind.
set -euo pipefail

SKIP=77
mode=${1:?mode}
build=${2:?build dir}
version=${3:?version}
cmake=${4:?cmake}
cpack=${5:?cpack}

skip() {
  echo "SKIP: $*"
  exit "$SKIP"
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for tool in systemd-analyze pkg-config c++; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d)
cleanups=()
cleanup() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do
    eval "${cleanups[i]}" || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# systemd-analyze verify returns 0 for a unit with unknown or misspelt keys
# and only prints them, so anything it says about our units is a failure.
verify_unit() {
  local unit=$1 out
  out=$(systemd-analyze verify "$unit" 2>&1) ||
    fail "systemd-analyze verify $unit: $out"
  if grep -q corvaned <<<"$out"; then
    fail "systemd-analyze verify $unit: $out"
  fi
  # The daemon gets the build's home domain until corvaned.env sets one.
  local home file=${unit/@*.service/@.service}  # an instance's template
  home=$(sed -n 's/^CORVANED_HOME_DOMAIN:STRING=//p' "$build/CMakeCache.txt")
  grep -qx "Environment=CORVANED_HOME_DOMAIN=$home" "$file" ||
    fail "$file does not default CORVANED_HOME_DOMAIN to '$home'"
  grep -q -- '--home-domain ${CORVANED_HOME_DOMAIN}' "$file" ||
    fail "$file does not pass --home-domain"
}

# A program outside the tree that uses the public API: it builds one event
# and serializes it, and asks the library to load a certificate that isn't
# there, which runs OpenSSL code and so needs OpenSSL linked.
write_consumer() {
  local dir=$1
  mkdir -p "$dir"
  cat >"$dir/main.cc" <<'EOF'
#include <iostream>
#include <optional>

#include "trellum/client.h"
#include "trellum/event.h"

int main() {
  trellum::TrellumEvent::Fields fields;
  fields.flags = 1;
  fields.rc = 2;
  fields.object = "SITE-consumer";
  fields.data = "state change";
  const trellum::Packet packet =
      trellum::TrellumEvent(fields, 1700000000).serialize();
  try {
    trellum::check_client_credentials("no-such.cert", std::nullopt,
                                      std::nullopt);
    std::cout << "a missing certificate was accepted\n";
    return 1;
  } catch (const trellum::TrellumError&) {
  }
  std::cout << packet.size() << "\n";
  return 0;
}
EOF
  cat >"$dir/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(consumer CXX)
find_package(trellum 0.1 REQUIRED)
if(NOT trellum_DIR STREQUAL EXPECTED_TRELLUM_DIR)
  message(FATAL_ERROR "trellum found in ${trellum_DIR}, not in ${EXPECTED_TRELLUM_DIR}")
endif()
add_executable(consumer main.cc)
target_link_libraries(consumer PRIVATE trellum::trellum)
EOF
}

# Builds the consumer both ways against the trellum installed under
# `prefix`, whose CMake package is in `config_dir`, and runs it.
check_consumer() {
  local prefix=$1 config_dir=$2 dir=$work/consumer out
  write_consumer "$dir"
  "$cmake" -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DEXPECTED_TRELLUM_DIR="$config_dir" >"$dir/configure.log" 2>&1 ||
    fail "find_package(trellum): $(cat "$dir/configure.log")"
  "$cmake" --build "$dir/build" >"$dir/build.log" 2>&1 ||
    fail "building against trellum::trellum: $(cat "$dir/build.log")"
  out=$("$dir/build/consumer") || fail "the CMake-built consumer: $out"
  [[ $out == 408 ]] || fail "the CMake-built consumer printed '$out'"

  local flags
  flags=$(pkg-config --cflags --libs trellum) || fail "pkg-config trellum"
  [[ $(pkg-config --variable=prefix trellum) == "$prefix" ]] ||
    fail "pkg-config found trellum outside $prefix"
  # shellcheck disable=SC2086  # the flags are separate words
  c++ -std=c++17 -o "$dir/consumer-pc" "$dir/main.cc" $flags \
    >"$dir/pc.log" 2>&1 ||
    fail "building with pkg-config ($flags): $(cat "$dir/pc.log")"
  out=$("$dir/consumer-pc") || fail "the pkg-config-built consumer: $out"
  [[ $out == 408 ]] || fail "the pkg-config-built consumer printed '$out'"
}

check_version() {
  local binary=$1 out
  out=$("$binary" --version) || fail "$binary --version exited $?"
  [[ $out == "corvaned $version" ]] ||
    fail "$binary --version printed '$out'"
}

run_prefix() {
  local prefix=$work/prefix
  "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    fail "cmake --install: $(cat "$work/install.log")"
  check_version "$prefix/bin/corvaned"
  # verify also checks that ExecStart names an executable: the units must
  # point into this prefix, not at /usr.
  verify_unit "$prefix/lib/systemd/system/corvaned.service"
  verify_unit "$prefix/lib/systemd/system/corvaned@0-4.service"
  [[ -x $prefix/bin/trellum-listen ]] || fail "trellum-listen not installed"
  PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name trellum.pc)") \
    check_consumer "$prefix" \
    "$(dirname "$(find "$prefix" -name trellumConfig.cmake)")"
}

# Owner, group and mode of a path, as stat prints them.
owner_and_mode() { stat -c '%U:%G %a' "$1"; }

run_deb() {
  [[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
  for tool in dpkg dpkg-deb dpkg-shlibdeps adduser deluser flock; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done

  # One package test at a time on this machine, from whichever worktree.
  exec 9</var/lib/dpkg
  flock -w 240 9 || fail "another package test held the lock for 4 minutes"

  if dpkg-query -W -f='${Status}' corvane 2>/dev/null |
    grep -qv "not-installed"; then
    skip "a corvane package is already on this machine"
  fi
  if getent passwd corvane >/dev/null || getent group corvane >/dev/null; then
    skip "user or group corvane already exists"
  fi
  for dir in /var/lib/corvane /etc/corvane; do
    [[ ! -e $dir ]] || skip "$dir already exists"
  done

  "$cpack" --config "$build/CPackConfig.cmake" -B "$work/deb" \
    >"$work/cpack.log" 2>&1 || fail "cpack: $(cat "$work/cpack.log")"
  local deb
  deb=$(echo "$work"/deb/corvane_"$version"_*.deb)
  [[ -f $deb ]] || fail "cpack made no corvane_${version}_*.deb"

  # The package's files; dpkg would overwrite and purge would remove any of
  # them already here, say from a `cmake --install --prefix /usr`.
  local files=()
  mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t |
    sed -n 's|^\./\(.*[^/]\)$|/\1|p')
  for f in "${files[@]}"; do
    [[ ! -e $f ]] || skip "$f already exists"
  done

  # Run last first: purge, then the user postinst made (postrm keeps it, as
  # files elsewhere could belong to it), then its group.
  cleanups+=("getent group corvane >/dev/null &&
              delgroup --quiet --system corvane >/dev/null 2>&1")
  cleanups+=("getent passwd corvane >/dev/null &&
              deluser --quiet --system corvane >/dev/null 2>&1")
  cleanups+=("dpkg --purge corvane >/dev/null 2>&1")

  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 ||
    fail "dpkg -i: $(cat "$work/dpkg.log")"

  # What postinst made: a system user with no login, its working directory
  # and the configuration directory, which only its group may read.
  local entry uid shell
  entry=$(getent passwd corvane) || fail "postinst made no user corvane"
  uid=$(cut -d: -f3 <<<"$entry")
  shell=$(cut -d: -f7 <<<"$entry")
  ((uid < 1000)) || fail "corvane is not a system user (uid $uid)"
  [[ $shell == */nologin || $shell == /bin/false ]] ||
    fail "corvane can log in ($shell)"
  [[ $(owner_and_mode /var/lib/corvane) == "corvane:corvane 750" ]] ||
    fail "/var/lib/corvane is $(owner_and_mode /var/lib/corvane)"
  [[ $(owner_and_mode /etc/corvane) == "root:corvane 750" ]] ||
    fail "/etc/corvane is $(owner_and_mode /etc/corvane)"
  # Nothing is enabled by the package.
  if compgen -G "/etc/systemd/system/*.wants/corvaned*" >/dev/null; then
    fail "the package enabled a unit"
  fi

  check_version /usr/bin/corvaned
  verify_unit /lib/systemd/system/corvaned.service
  verify_unit /lib/systemd/system/corvaned@0-4.service
  # Ahead of any trellum.pc under /usr/local, which pkg-config reads first.
  PKG_CONFIG_PATH=$(dirname "$(dpkg -L corvane | grep '/trellum\.pc$')") \
    check_consumer /usr \
    "$(dirname "$(dpkg -L corvane | grep '/trellumConfig\.cmake$')")"

  dpkg --purge corvane >"$work/purge.log" 2>&1 ||
    fail "dpkg --purge: $(cat "$work/purge.log")"
  for f in "${files[@]}" /var/lib/corvane /etc/corvane; do
    [[ ! -e $f ]] || fail "$f is still there after the purge"
  done
}

case "$mode" in
  prefix) run_prefix ;;
  deb) run_deb ;;
  *) fail "unknown mode $mode" ;;
esac
echo "PASS: $mode"
