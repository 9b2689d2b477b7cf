#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: it asks apt only about packages that are not installed yet, and runs
# `apt-get update` only when something is missing.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries
  libsqlite3-dev sqlite3 nlohmann-json3-dev libasio-dev libcurl4-openssl-dev libssl-dev
  libhowardhinnant-date-dev tzdata libutf8proc-dev libplist-dev libspdlog-dev libfmt-dev
  libcli11-dev
  # the web dashboard: its HTTP server and the charts it carries
  libcpp-httplib-dev libjs-chart.js
  # TLS of the metrics endpoint (cpp-httplib's SSLServer, libcrypto), and the certificates
  # its tests make
  libssl-dev openssl
  # Linux platform layers: packet capture, netfilter queue, netlink
  libpcap-dev libnetfilter-queue-dev libmnl-dev libnfnetlink-dev libbpf-dev
  # the desktop bus (sd-bus) for NetworkManager, notifications and the companion's own API
  libsystemd-dev
  # tools the programs and their tests run
  zsh procps iproute2 iptables nftables psmisc curl python3
  # a terminal the live view's tests render into and resize
  tmux
  # a private message bus with stand-ins for NetworkManager and the notification server
  dbus-daemon python3-dbusmock
  # busctl, with which the companion's D-Bus API and tray icon are tested as desktop programs call them
  systemd
  # setcap: the usage tool's capabilities when the companion runs as a user
  libcap2-bin
  # the shells whose completions are tested, and the manual pages' renderer
  bash-completion fish groff-base
  # the Debian package: its build, its checks and the desktop entry's check
  debhelper dpkg-dev fakeroot lintian desktop-file-utils
  # the dashboard's browser and metrics tests
  chromium chromium-driver fonts-dejavu-core prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
