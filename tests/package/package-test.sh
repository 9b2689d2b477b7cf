#!/usr/bin/env bash
# Packages an already built tree with dpkg-buildpackage (nothing is compiled again),
# checks the package with lintian, unpacks it into a scratch root made for this run and
# checks what it holds there: the files and their modes, the usage tool's group, mode and
# capabilities after the postinst's own lines have run against that root, and the
# programs answering `vantry --version` and `vantry report`. The machine's own /usr and
# /etc are never touched.
#
#   package-test.sh BUILD_DIR [OUT_DIR]
#
# The .deb, .buildinfo and .changes are left in OUT_DIR (BUILD_DIR/package by default).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: package-test.sh BUILD_DIR [OUT_DIR]}" && pwd)
out=${2:-$build/package}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantry-package-$$-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() { echo "package-test: FAILED: $*" >&2; failures=$((failures + 1)); }
expect_eq() {  # what, expected, actual
  [ "$2" = "$3" ] || fail "$1: expected '$2', found '$3'"
}

# --- every library the build needs is a build dependency: the -dev packages that
# scripts/setup.sh installs, but for the test and benchmark frameworks.
build_depends=$(sed -n '/^Build-Depends:/,/^$/p' "$root/debian/control" | tr ',' '\n' |
  sed -E 's/^Build-Depends://; s/\(.*\)//; s/^[[:space:]]+|[[:space:]]+$//g' | grep -v '^$' || true)
for dev in $(grep -oE '\b[a-z0-9.+-]+-dev\b' "$root/scripts/setup.sh" | sort -u); do
  case $dev in dpkg-dev | libgtest-dev | libgmock-dev | libbenchmark-dev | libclang-rt-*-dev) continue ;; esac
  grep -qx -- "$dev" <<<"$build_depends" || fail "scripts/setup.sh installs $dev, debian/control does not build-depend on it"
done

# --- build: the package's own debian/ folder in a scratch source folder, so the tree
# stays clean and dpkg-buildpackage's results (written beside the source) stay here.
src=$scratch/src/vantry
mkdir -p "$src"
cp -r "$root/debian" "$src/debian"
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
(cd "$src" && VANTRY_BUILD_DIR=$build dpkg-buildpackage -b -uc -us) >"$scratch/build.log" 2>&1 || {
  tail -n 60 "$scratch/build.log"
  echo "package-test: dpkg-buildpackage failed" >&2
  exit 1
}
deb=$scratch/src/vantry_${version}_${arch}.deb
[ -f "$deb" ] || { ls "$scratch/src"; echo "package-test: no $deb" >&2; exit 1; }
mkdir -p "$out"
cp "$scratch/src"/vantry_"$version"_"$arch".* "$scratch/src"/*.deb "$out"/ 2>/dev/null || true
echo "package-test: built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# --- lintian: no error and no warning; what is overridden is in debian/vantry.lintian-overrides.
if command -v lintian >/dev/null; then
  if ! lintian --fail-on error,warning --display-info "$scratch/src"/vantry_"$version"_"$arch".changes \
      >"$scratch/lintian.log" 2>&1; then
    cat "$scratch/lintian.log"
    fail "lintian"
  else
    echo "package-test: lintian: $(grep -c . "$scratch/lintian.log" || true) notes, no error or warning"
    cat "$scratch/lintian.log"
  fi
else
  fail "lintian is not installed"
fi

# --- the scratch root
target=$scratch/root
dpkg-deb -x "$deb" "$target"
control=$scratch/control
dpkg-deb -e "$deb" "$control"

mode() { stat -c '%a %U:%G' "$target$1" 2>/dev/null || echo missing; }
for file in /usr/bin/vantry /usr/bin/VantryFilter /usr/bin/vantry-usage; do
  expect_eq "$file" "755 root:root" "$(mode "$file")"
done
for file in /lib/systemd/system/vantry-filter.service /usr/lib/systemd/user/vantry.service \
            /usr/lib/sysusers.d/vantry.conf /usr/lib/tmpfiles.d/vantry.conf \
            /usr/share/man/man1/vantry.1.gz /usr/share/man/man5/vantry-config.5.gz \
            /usr/share/man/man8/vantry-usage.8.gz /usr/share/man/man8/VantryFilter.8.gz \
            /usr/share/bash-completion/completions/vantry /usr/share/zsh/vendor-completions/_vantry \
            /usr/share/fish/vendor_completions.d/vantry.fish /usr/share/applications/vantry.desktop \
            /usr/share/vantry/examples/recorded-usage.csv /usr/share/doc/vantry/copyright; do
  expect_eq "$file" "644 root:root" "$(mode "$file")"
done
# Nothing outside /usr (and /lib for the system unit), and no path of the build machine in the text files.
outside=$(cd "$target" && find . -mindepth 1 -maxdepth 1 ! -name usr ! -name lib)
expect_eq "top-level folders besides usr and lib" "" "$outside"
leaked=$(grep -rlI -- "$build" "$target" || true)
expect_eq "text files naming the build folder" "" "$leaked"
grep -q "^ExecStart=/usr/bin/VantryFilter .*--trusted-client /usr/bin/vantry$" \
  "$target/lib/systemd/system/vantry-filter.service" || fail "the filter unit does not run /usr/bin/VantryFilter"
grep -q "^ExecStart=/usr/bin/vantry run" "$target/usr/lib/systemd/user/vantry.service" ||
  fail "the user unit does not run /usr/bin/vantry"
expect_eq "sysusers entry" "g vantry -" "$(grep -v '^#' "$target/usr/lib/sysusers.d/vantry.conf")"
expect_eq "tmpfiles entry" "d /run/vantry 0750 root vantry -" "$(grep -v '^#' "$target/usr/lib/tmpfiles.d/vantry.conf")"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$target/usr/share/applications/vantry.desktop" || fail "desktop entry"
fi
if command -v groff >/dev/null; then
  for page in "$target"/usr/share/man/man*/*.gz; do
    warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1 || echo "groff failed")
    expect_eq "groff on $(basename "$page")" "" "$warnings"
  done
fi

# The maintainer scripts, run against the scratch root (DPKG_ROOT, as dpkg --root sets
# it): the group from the package's sysusers entry, the run folder from its tmpfiles
# entry, the filter's unit enabled and the user unit not, the usage tool's access. On a
# machine whose systemd runs, debhelper's lines would also reload and start units of the
# machine itself, so there only the postinst's own lines run, after the group is made.
grep -q "systemd-sysusers" "$control/postinst" || fail "the postinst does not create the group"
grep -q "systemd-tmpfiles" "$control/postinst" || fail "the postinst does not create the run folder"
mkdir -p "$target/etc"
touch "$target/etc/group" "$target/etc/passwd"
if [ ! -d /run/systemd/system ]; then
  DPKG_ROOT=$target DPKG_MAINTSCRIPT_PACKAGE=vantry DPKG_MAINTSCRIPT_NAME=postinst \
    sh "$control/postinst" configure "" >"$scratch/postinst.log" 2>&1 ||
    fail "postinst configure against the scratch root: $(cat "$scratch/postinst.log")"
  [ -L "$target/etc/systemd/system/multi-user.target.wants/vantry-filter.service" ] ||
    fail "the postinst did not enable vantry-filter.service"
else
  systemd-sysusers --root="$target" vantry.conf
  sed -n '/^# --- the usage tool.s access/,/^# --- end of the usage tool.s access/p' "$control/postinst" \
    >"$scratch/usage-access.sh"
  grep -q set_usage_tool_access "$scratch/usage-access.sh" || fail "the postinst has no usage tool section"
  DPKG_ROOT=$target sh -c ". '$scratch/usage-access.sh' && set_usage_tool_access"
fi
[ ! -e "$target/etc/systemd/user/default.target.wants/vantry.service" ] ||
  fail "the postinst enabled the companion's user unit for every user"
gid=$(awk -F: '$1 == "vantry" { print $3 }' "$target/etc/group")
[ -n "$gid" ] || fail "no group vantry in the scratch root"
if [ ! -d /run/systemd/system ]; then
  expect_eq "/run/vantry" "750 root:$gid" "$(stat -c '%a %U:%g' "$target/run/vantry" 2>/dev/null || echo missing)"
fi
expect_eq "vantry-usage after the postinst" "750 root:$gid" "$(stat -c '%a %U:%g' "$target/usr/bin/vantry-usage")"
caps=$(getcap "$target/usr/bin/vantry-usage" | sed 's/^[^ ]* //')
expect_eq "vantry-usage capabilities" \
  "cap_dac_read_search,cap_net_admin,cap_net_raw,cap_sys_ptrace,cap_perfmon,cap_bpf=ep" "$caps"

# The pages and completions as a user reaches them from the installed files.
if command -v man >/dev/null; then
  MANPATH=$target/usr/share/man man -w vantry >/dev/null 2>&1 || fail "man vantry finds no page"
  MANPATH=$target/usr/share/man man 5 vantry-config 2>/dev/null | grep -q launchAtLogin ||
    fail "man 5 vantry-config does not list launchAtLogin"
fi
offered=$(bash -c 'source "$1/usr/share/bash-completion/completions/vantry"
  COMP_WORDS=(vantry pl); COMP_CWORD=1; _vantry; echo "${COMPREPLY[*]}"' _ "$target")
expect_eq "bash completion of 'vantry pl'" "plan" "$offered"

# --- the programs, from the scratch root
expect_eq "vantry --version" "vantry $version" "$("$target/usr/bin/vantry" --version)"
expect_eq "vantry-usage --version" "vantry-usage $version" "$("$target/usr/bin/vantry-usage" --version)"
expect_eq "VantryFilter --version" "VantryFilter $version" "$("$target/usr/bin/VantryFilter" --version)"
home=$scratch/home
mkdir -p "$home"
report_status=0
VANTRY_HOME=$home "$target/usr/bin/vantry" report >"$scratch/report.txt" 2>&1 || report_status=$?
expect_eq "vantry report status" 0 "$report_status"
grep -q "No traffic recorded" "$scratch/report.txt" || fail "vantry report on a new home: $(cat "$scratch/report.txt")"
VANTRY_HOME=$home "$target/usr/bin/vantry" replay "$target/usr/share/vantry/examples/recorded-usage.csv" \
  >"$scratch/replay.txt" 2>&1 || fail "vantry replay of the packaged example: $(cat "$scratch/replay.txt")"
json=$(VANTRY_HOME=$home "$target/usr/bin/vantry" report --json)
# The packaged example's traffic is there to report.
echo "$json" | python3 -c 'import json, sys; sys.exit(0 if "proc:" in json.dumps(json.load(sys.stdin)) else 1)' ||
  fail "vantry report --json after the replay: $json"

if [ "$failures" -ne 0 ]; then
  echo "package-test: $failures check(s) failed" >&2
  exit 1
fi
echo "package-test: $(basename "$deb") passed"
