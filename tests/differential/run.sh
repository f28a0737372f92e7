#!/bin/bash
# The differential run: configurations go through the daemon's reading
# (conf_filter, built from the daemon's own parser) and through WireGuard's
# tools (`wg-quick strip`), and both results are loaded with the real
# `wg setconf` into a wireguard-go interface, in a sandbox with a network
# namespace of its own; `wg showconf` must then show the same thing. Prints
# one line per difference and a summary, ending with "N passed, M failed".
#
#   tests/differential/run.sh CONF_FILTER [COUNT [SEED]]
#
# COUNT (default 200) generated configurations (generate.py, SEED default 1)
# plus the hand-written ones of corpus/. A configuration that the daemon
# refuses on its own (a NUL byte, an unsupported Table) is counted apart; so is
# one that both sides fail to load, or that only the tools fail to load (a
# line whose key merely begins with one of the daemon's keys). A configuration
# the daemon refuses for white space that wg keeps (U+00A0, U+3000 ...) in a
# line wg reads must be one that wg refuses too (in a line of the daemon's own
# keys, which wg-quick strips, the refusal is the daemon's alone). Beside what wg shows, the peers the daemon reads
# (one per key, as wg loads a peer named twice) and the prefixes it routes are
# compared with what wg holds. Run as root.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${1-} != --inside ]]; then
  filter=$(realpath "${1:?usage: run.sh CONF_FILTER [COUNT [SEED]]}") count=${2:-200} seed=${3:-1}
  dir=$(mktemp -d /tmp/zt-differential.XXXXXX)
  trap 'rm -rf "$dir"' EXIT
  work=$dir/sandbox/harness/diff
  mkdir -p "$work/confs"
  python3 "$here/generate.py" "$work/confs" "$count" "$seed" || exit 2
  for file in "$here"/corpus/*.conf; do cp "$file" "$work/confs/corpus-$(basename "$file")"; done
  "$here/../sandbox/enter.sh" --dir "$dir/sandbox" --real-wireguard --tun \
    --ro-bind "$filter" /conf_filter --ro-bind "$here/run.sh" /run.sh -- /bin/bash /run.sh --inside
  exit
fi

work=/harness/diff
cd "$work" || exit 2
umask 077
ip link set lo up
# One interface; each side's file is loaded into it from the same state.
wireguard-go -f ztdiff >"$work/wireguard-go.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null' EXIT
for _ in $(seq 100); do [[ -S /var/run/wireguard/ztdiff.sock ]] && break; sleep 0.05; done
# The state every load starts from.
printf "[Interface]\nPrivateKey = %s\nListenPort = 40000\nFwMark = 0\n" "$(wg genkey)" >reset.conf

# load FILE: loads FILE into the interface and prints what wg then holds:
# the public key, listen port and firewall mark, then one line per peer, sorted
# (wireguard-go lists its peers in no fixed order). A listen port that FILE
# does not set is one wireguard-go picked at random, shown as "any".
load() {
  local dump private public port fwmark
  wg setconf ztdiff reset.conf || return 2
  wg setconf ztdiff "$1" 2>/dev/null || return 1
  dump=$(wg show ztdiff dump) || return 1
  IFS=$'\t' read -r private public port fwmark <<<"${dump%%$'\n'*}"
  grep -qiE "^[[:space:]]*listenport[[:space:]]*=[[:space:]]*\+?0*$port[[:space:]]*(#|$)" "$1" || port=any
  printf '%s\t%s\t%s\n' "$public" "$port" "$fwmark"
  tail -n +2 <<<"$dump" | sort
}

# Shows a preshared key only as whether it is there.
masked() { awk -F'\t' 'BEGIN { OFS = "\t" } NR > 1 && $2 != "(none)" { $2 = "(a preshared key)" } { print }'; }

# The peers that the interface holds now (the daemon's file was loaded
# last): public key and endpoint host without port and brackets.
shown_peers() {
  wg show ztdiff dump | tail -n +2 |
    awk -F'\t' '{ e = $3; if (e != "(none)") { sub(/:[0-9]+$/, "", e); gsub(/[][]/, "", e) } print $1 "\t" e }' | sort -u
}
peers_read_as_shown() { [[ $(shown_peers) == "$(sort -u ours.peers)" ]]; }

# Every allowed IP that the interface holds now, one a line.
shown_allowed() { wg show ztdiff allowed-ips | cut -f2 | tr ' ' '\n' | grep -v -e '^(none)$' -e '^$' | sort -u; }
routes_read_as_shown() { [[ $(shown_allowed) == "$(sort -u ours.allowed)" ]]; }

# Whether FILE holds white space that wg keeps: U+00A0, U+0085, U+1680,
# U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
has_unicode_space() {
  LC_ALL=C grep -q -e $'\xc2[\xa0\x85]' -e $'\xe1\x9a\x80' -e $'\xe2\x80[\x80-\x8a\xa8\xa9\xaf]' \
    -e $'\xe2\x81\x9f' -e $'\xe3\x80\x80' "$1"
}

# Whether the tools' reading of FILE fails to load where it hands wg such white
# space, as it must.
tools_refuse() {
  cp "$1" wgdiff.conf
  wg-quick strip "$work/wgdiff.conf" >tools.conf 2>/dev/null || return 0
  has_unicode_space tools.conf || return 0
  wg setconf ztdiff reset.conf || return 1
  ! wg setconf ztdiff tools.conf 2>/dev/null
}

same=0 refused_by_daemon=0 both_refuse=0 only_tools_refuse=0 differ=0
for conf in confs/*.conf; do
  name=$(basename "$conf")
  if ! /conf_filter ours.peers ours.allowed <"$conf" >ours.conf 2>refusal.txt; then
    if grep -q 'пробельный символ' refusal.txt && ! tools_refuse "$conf"; then
      ((++differ))
      echo "DIFFERENT $name: the daemon refuses white space that wg loads"
      continue
    fi
    ((++refused_by_daemon))
    continue
  fi
  # wg-quick takes the interface name from the file name.
  cp "$conf" wgdiff.conf
  if wg-quick strip "$work/wgdiff.conf" >tools.conf 2>/dev/null; then
    tools_shown=$(load tools.conf)
    tools_status=$?
  else
    tools_status=1
  fi
  ours_shown=$(load ours.conf)
  ours_status=$?
  if ((ours_status == 2 || tools_status == 2)); then
    echo "the reset did not load" >&2
    exit 2
  fi
  if ((ours_status == 0 && tools_status == 0)); then
    if [[ $ours_shown == "$tools_shown" ]] && peers_read_as_shown && routes_read_as_shown; then
      ((++same))
    elif [[ $ours_shown == "$tools_shown" ]] && peers_read_as_shown; then
      ((++differ))
      echo "DIFFERENT $name: the daemon routes other prefixes than wg holds"
      diff <(shown_allowed) <(sort -u ours.allowed) | sed 's/^/  /'
    elif [[ $ours_shown == "$tools_shown" ]]; then
      ((++differ))
      echo "DIFFERENT $name: the daemon reads other peers than wg shows"
      diff <(shown_peers) <(sort -u ours.peers) | sed 's/^/  /'
    else
      ((++differ))
      echo "DIFFERENT $name: wg shows another configuration"
      diff <(masked <<<"$tools_shown") <(masked <<<"$ours_shown") | sed 's/^/  /'
    fi
  elif ((ours_status != 0 && tools_status != 0)); then
    ((++both_refuse))
  elif ((tools_status != 0)); then
    ((++only_tools_refuse))
  else
    ((++differ))
    echo "DIFFERENT $name: wg refuses what the daemon hands it and loads what the tools hand it"
  fi
done

echo "configurations: $((same + differ + refused_by_daemon + both_refuse + only_tools_refuse))," \
  "loaded alike $same, refused by the daemon itself $refused_by_daemon," \
  "refused by wg on both sides $both_refuse, refused by the tools only $only_tools_refuse"
echo "$same passed, $differ failed"
((differ == 0))
