#!/usr/bin/env bash
# The mail system as a real daemon, in one command as root:
#
#     bash install.sh [port]
#
# installs missing packages, creates the system accounts, builds
# build/release, installs it ("cmake --install": programs, the control
# script, the set-gid commands; main.cf, master.cf and the alias file only
# when missing, with ingressd on port 25 or the port given), builds the
# alias table and starts the system with "vantrel start" (a system that
# already runs is reloaded). "vantrel stop" stops it.
set -euo pipefail
top=$(dirname "$(readlink -f "$0")")
cd "$top"
if [ "$(id -u)" -ne 0 ]; then
    echo "install.sh: run as root" >&2
    exit 2
fi
port=${1:-}
if [ -n "$port" ] && ! [[ "$port" =~ ^[0-9]+$ ]]; then
    echo "usage: bash install.sh [port]" >&2
    exit 2
fi
bash .ci/install-deps
bash .ci/create-users
mkdir -p build
echo "install: building build/release (output in build/install-build.log)"
if ! { cmake --preset release && cmake --build --preset release -j 6; } \
    >build/install-build.log 2>&1; then
    tail -n 30 build/install-build.log >&2
    exit 1
fi
VANTREL_SMTP_PORT=$port cmake --install build/release | grep -v '^-- \(Installing\|Up-to-date\)'

setting() {
    cmake -N -LA build/release | sed -n "s/^$1:[A-Z]*=//p"
}
config_dir=$(setting VANTREL_CONFIG_DIR)
command_dir=$(setting VANTREL_COMMAND_DIR)
"$command_dir/aliasgen" -c "$config_dir" "dbm:$config_dir/aliases"
if "$command_dir/vantrel" status 2>/dev/null; then
    "$command_dir/vantrel" reload
else
    "$command_dir/vantrel" start
fi
echo "install: running; configuration in $config_dir, stop with: $command_dir/vantrel stop"
