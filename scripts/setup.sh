#!/usr/bin/env bash
# Installs everything the build and the tests need: Debian packages and the
# pinned Python test venv (.venv in the work tree). Safe to run repeatedly.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev
  libcpp-httplib-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libutf8proc-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbrotli-dev
  ffmpeg libimage-exiftool-perl
  clang-14 libclang-rt-14-dev
  python3 python3-venv
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  # Another package manager may hold apt's locks (a second set-up on the
  # same machine): wait for them, for a bounded time, instead of failing at
  # once. apt waits for the dpkg lock itself; a lock apt does not wait for
  # (the package lists') ends the command with its "Could not get lock"
  # message, and the command is tried again until the deadline.
  lock_timeout="${DRELIX_APT_LOCK_TIMEOUT_S:-600}"
  deadline=$((SECONDS + lock_timeout))
  apt_locked() {
    local log status=0
    log="$(mktemp)"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout="$lock_timeout" "$@" >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ] && grep -q "Could not get lock" "$log" && [ "$SECONDS" -lt "$deadline" ]; then
      rm -f "$log"
      echo "setup: apt is locked by another package manager; waiting" >&2
      sleep 5
      apt_locked "$@"
      return
    fi
    if [ "$status" -ne 0 ]; then cat "$log" >&2; fi
    rm -f "$log"
    return "$status"
  }
  apt_locked update -qq
  apt_locked install -y -qq --no-install-recommends "${missing[@]}"
fi

venv="$here/.venv"
stamp="$venv/.requirements.sha256"
want="$(sha256sum "$here/scripts/requirements-test.txt" | cut -d' ' -f1)"
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install -q --disable-pip-version-check -r "$here/scripts/requirements-test.txt"
  echo "$want" > "$stamp"
fi

# The pinned Unicode data of the template engine's case tables and of their
# test (scripts/ucd-sources.txt): source distributions, fetched and checked.
ucd="$venv/ucd"
mkdir -p "$ucd"
while read -r name version digest; do
  case "$name" in ''|'#'*) continue ;; esac
  file="$ucd/$name-$version.tar.gz"
  if ! echo "$digest  $file" | sha256sum --check --status - 2>/dev/null; then
    rm -f "$file"
    "$venv/bin/pip" download -q --disable-pip-version-check --no-deps --no-binary "$name" -d "$ucd" "$name==$version"
    echo "$digest  $file" | sha256sum --check --status - || { echo "setup: $file does not match its pinned sha256" >&2; exit 1; }
  fi
done < "$here/scripts/ucd-sources.txt"
