# shellcheck shell=bash
# Shared by the working fakes: address checks as strict as the tools they
# stand for, so that a malformed argument fails here as it would on a Mac.

IP=/usr/sbin/ip

# Dotted quad, each part 0..255.
is_ipv4() {
  [[ $1 =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] || return 1
  local part
  for part in "${BASH_REMATCH[@]:1}"; do
    ((10#$part <= 255)) || return 1
  done
}

# Hex groups with at most one "::", optionally ending in a dotted quad.
is_ipv6() {
  local address=$1 groups=8 head tail group
  [[ $address == *:* && $address != *:::* ]] || return 1
  if [[ $address =~ ^(.*:)([0-9.]+)$ && ${BASH_REMATCH[2]} == *.* ]]; then
    is_ipv4 "${BASH_REMATCH[2]}" || return 1
    address=${BASH_REMATCH[1]}0:0
  fi
  if [[ $address == *::* ]]; then
    head=${address%%::*} tail=${address#*::}
    [[ $tail != *::* && $head != :* && $tail != *: ]] || return 1
    address=$head:$tail groups=7
  fi
  local -a parts
  IFS=: read -r -a parts <<<"$address"
  local count=0
  for group in "${parts[@]}"; do
    [[ -z $group ]] && continue
    [[ $group =~ ^[0-9A-Fa-f]{1,4}$ ]] || return 1
    ((++count))
  done
  [[ $1 == *::* ]] && ((count <= groups)) && return 0
  ((count == 8)) && [[ $address != :* && $address != *: ]]
}

# ADDRESS or ADDRESS/PREFIX with PREFIX in 0..MAX.
has_prefix_within() {
  local prefix=${1#*/} max=$2
  [[ $1 != */* ]] && return 0
  [[ $prefix =~ ^[0-9]{1,3}$ ]] && ((10#$prefix <= max))
}

interface_exists() {
  [[ -n $1 ]] && "$IP" link show dev "$1" >/dev/null 2>&1
}

# The reason of the last iproute2 failure in the words of a BSD kernel.
kernel_reason() {
  case $1 in
    *"File exists"*) echo "File exists" ;;
    *"No such process"* | *"No such file or directory"*) echo "not in table" ;;
    *"Network is unreachable"* | *"invalid gateway"* | *"Nexthop"*) echo "Network is unreachable" ;;
    *)
      local reason=${1#*: }
      echo "${reason%.}"
      ;;
  esac
}
