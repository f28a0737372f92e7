#!/bin/bash
# Measures what the daemon costs while a tunnel is up and the network does
# not change: its processor time and wake-ups (context switches) over a
# quiet interval, and those of its route monitor.
#
#   tests/realnet/idle-cpu.sh [SECONDS] [BUILD_DIR]   (default 10 s)
#
# Run as root; everything made is removed on exit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=session.sh
. "$here/session.sh"

seconds=${1:-10}
build=$(realpath -m "${2:-$here/../../build}")
trap session_end EXIT
trap 'exit 130' INT TERM

# The first process in the sandbox's namespace whose command line begins with $1.
process() {
  local pid
  for pid in $(ip netns pids "$ns"); do
    [[ $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") == "$1"* ]] && { echo "$pid"; return 0; }
  done
  return 1
}
# Processor time in clock ticks (user + system) and context switches of $1.
cost() {
  local fields
  read -r -a fields <"/proc/$1/stat"
  echo "$((fields[13] + fields[14])) $(awk '/ctxt_switches/ { n += $2 } END { print n }' "/proc/$1/status")"
}

session_start "$build"
cp "$work/peer/client.conf" "$work/client.conf"
zeltovpnctl up "$work/client.conf" >/dev/null
wait_for_monitor
daemon=$(process /zeltovpn-helper)
monitor=$(process "/bin/bash /harness/realnet/route -n monitor" || process "/bin/bash /fakes/route -n monitor")
# The uplink's IPv6 link-local address comes up a second or so after "up"
# (duplicate address detection): a real routing message, which the daemon
# follows with a re-check and a DNS check 2 s later. The quiet interval starts
# once the daemon has not woken for 3 s (at most 30 s from here).
last=$(cost "$daemon") quiet=0
for _ in $(seq 60); do
  sleep 0.5
  now=$(cost "$daemon")
  if [[ $now == "$last" ]]; then
    quiet=$((quiet + 1))
    ((quiet < 6)) || break
  else
    quiet=0 last=$now
  fi
done
read -r daemon_ticks daemon_switches < <(cost "$daemon")
read -r monitor_ticks monitor_switches < <(cost "$monitor")
sleep "$seconds"
read -r daemon_ticks2 daemon_switches2 < <(cost "$daemon")
read -r monitor_ticks2 monitor_switches2 < <(cost "$monitor")
hz=$(getconf CLK_TCK)
echo "over $seconds s with the tunnel up and no routing change:"
echo "  daemon:  $((daemon_ticks2 - daemon_ticks)) ticks of 1/$hz s, $((daemon_switches2 - daemon_switches)) context switches"
echo "  monitor: $((monitor_ticks2 - monitor_ticks)) ticks of 1/$hz s, $((monitor_switches2 - monitor_switches)) context switches"
