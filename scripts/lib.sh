# shellcheck shell=bash
# Shared helpers for the scripts in this folder. Source it; it defines functions only.
#
# Everything here writes to stderr, so that a script whose stdout is meant for `eval` can call
# these functions freely.

# qv_log MESSAGE... : one line to stderr, prefixed with the calling script's name.
qv_log() {
  printf '%s: %s\n' "${0##*/}" "$*" >&2
}

# qv_need_packages PKG... : returns once every named Debian package is installed.
# Missing packages are installed when running as root (`apt-get update` at most once per run,
# then a non-interactive install without recommends, retried while another apt holds the dpkg
# lock). Not root: prints the one command line to run and exits 1.
qv_need_packages() {
  local missing=() pkg status
  for pkg in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
    [[ $status == ii* ]] || missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) && return 0

  if ((EUID != 0)); then
    qv_log "missing Debian packages; install them with:"
    printf 'sudo apt-get install -y --no-install-recommends %s\n' "${missing[*]}" >&2
    exit 1
  fi

  qv_log "installing ${missing[*]}"
  if [[ ${QV_APT_UPDATED:-} != 1 ]]; then
    _qv_apt update || { qv_log "apt-get update failed"; exit 1; }
    # Exported so that scripts started from this one do not update again.
    export QV_APT_UPDATED=1
  fi

  # Package scripts must not start system daemons (they would take ports 25/110 and outlive us).
  # Docker images ship a policy-rc.d that forbids it; elsewhere put one in place for the install.
  # In a subshell so that its trap removes our policy file even on an interrupted install.
  local rc=0
  (
    policy=/usr/sbin/policy-rc.d
    if [[ ! -e $policy ]]; then
      trap 'rm -f "$policy"' EXIT
      trap 'exit 130' INT TERM HUP
      printf '#!/bin/sh\nexit 101\n' >"$policy"
      chmod 755 "$policy"
    fi
    DEBIAN_FRONTEND=noninteractive _qv_apt install -y --no-install-recommends "${missing[@]}"
  ) || rc=$?
  if ((rc != 0)); then
    qv_log "apt-get install ${missing[*]} failed (exit $rc)"
    exit 1
  fi
}

# _qv_apt ARGS... : apt-get with its output on stderr, retried while the dpkg or lists lock is
# held by another apt-get (a parallel install on the same machine is normal here).
_qv_apt() {
  local attempt out rc
  out=$(mktemp)
  for attempt in 1 2 3 4 5 6; do
    if apt-get -o DPkg::Lock::Timeout=60 "$@" 2>&1 | tee "$out" >&2; then
      rc=0
    else
      rc=${PIPESTATUS[0]}
    fi
    if ((rc == 0)) || ! grep -qiE '^E: (could not get lock|unable to lock|unable to acquire)' "$out"; then
      rm -f "$out"
      return "$rc"
    fi
    qv_log "apt lock held by another process; retry $attempt in 5 s"
    sleep 5
  done
  rm -f "$out"
  return "$rc"
}

# qv_fuzz_build DIR TESTS [JOBS] : configures and builds the libFuzzer targets of fuzz/ with clang in
# DIR (TESTS=ON builds the unit tests there as well, so that the whole tree is proved to build
# with clang). Installs clang and its fuzzer runtime when run as root.
qv_fuzz_build() {
  local dir=$1 tests=$2 jobs=${3:-$(nproc)}
  qv_need_packages cmake ninja-build clang libclang-rt-14-dev pkg-config libgtest-dev \
    libgmock-dev libasound2-dev libsndfile1-dev
  cmake -S "$(dirname "${BASH_SOURCE[0]}")/.." -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVMAIL_FUZZ=ON -DQVMAIL_BUILD_TESTS="$tests" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
