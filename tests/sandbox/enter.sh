#!/bin/bash
# Runs a command in a bubblewrap sandbox laid out like the macOS host the
# daemon expects: its fixed paths exist, the system tools it starts are our
# recording fakes, and nothing it does reaches the real host.
#
#   enter.sh --dir DIR [options] -- COMMAND [ARG...]
#
# DIR is the sandbox's per-run state on the host; missing parts are created:
#   DIR/var-run       -> /var/run
#   DIR/app-support   -> "/Library/Application Support"
#   DIR/logs          -> /Library/Logs/ZeltoVPN
#   DIR/homebrew-bin  -> /opt/homebrew/bin
#   DIR/local-bin     -> /usr/local/bin
#   DIR/harness       -> /harness (the fakes' command log and behaviours; /harness/bin leads the default PATH)
#   DIR/resolv.conf   -> /etc/resolv.conf
# Options:
#   --fakes DIR        where the recorder comes from (default: ../fakes beside this script)
#   --missing TOOL     leave one of chown, route, ifconfig, networksetup, pkill, pfctl, netstat absent
#   --real-wireguard   leave Debian's /usr/bin/wg and /usr/bin/wireguard-go in place (hidden otherwise)
#   --path PATH        the only environment variable inside (default /harness/bin:/usr/bin:/bin:/usr/sbin:/sbin)
#   --tun              make /dev/net/tun available
#   --netns NAME       join the existing network namespace NAME instead of a new, empty one
#   --ro-bind SRC DEST bind a host path read-only (e.g. the daemon binary)
# The exit status is the command's (128+N when signal N ended it).
set -euo pipefail

# Overlays need a mount namespace of our own, so that nothing is mounted on the host.
if [[ ${1-} != --in-private-mounts ]]; then
  exec unshare --mount --propagation private -- "$BASH" "$0" --in-private-mounts "$@"
fi
shift

here=$(cd "$(dirname "$0")" && pwd)
dir= fakes=$here/../fakes path=/harness/bin:/usr/bin:/bin:/usr/sbin:/sbin
netns= tun=0 real_wireguard=0 missing=() extra=()
while (($#)); do
  case $1 in
    --dir) dir=$2; shift 2 ;;
    --fakes) fakes=$2; shift 2 ;;
    --missing) missing+=("$2"); shift 2 ;;
    --real-wireguard) real_wireguard=1; shift ;;
    --path) path=$2; shift 2 ;;
    --tun) tun=1; shift ;;
    --netns) netns=$2; shift 2 ;;
    --ro-bind) extra+=(--ro-bind "$2" "$3"); shift 3 ;;
    --) shift; break ;;
    *) echo "enter.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [[ -z $dir || $# -eq 0 ]]; then
  echo "usage: enter.sh --dir DIR [options] -- COMMAND [ARG...]" >&2
  exit 2
fi
dir=$(realpath -m "$dir")
if [[ $dir == *[:,]* ]]; then
  echo "enter.sh: overlay layers cannot live under a path with ':' or ',': $dir" >&2
  exit 2
fi

mkdir -p "$dir"/{var-run,app-support,logs,homebrew-bin,local-bin,harness/bin,harness/behaviour}
touch "$dir/resolv.conf"

# Read-only layers over the host's /usr and /etc: the fakes at the macOS tool
# paths, whiteouts where a tool must be absent, a regular file for resolv.conf.
# Each run has its own, since another sandbox may still be using older ones.
umask 022
layers=$(mktemp -d "$dir/.layers.XXXXXX")
mkdir -p "$layers"/{usr/bin,usr/sbin,usr/local/bin,etc,usr-merged,etc-merged}
declare -A tool_paths=([chown]=sbin/chown [route]=sbin/route [ifconfig]=sbin/ifconfig
                       [networksetup]=sbin/networksetup [pkill]=bin/pkill [pfctl]=sbin/pfctl
                       [netstat]=sbin/netstat)
for tool in "${!tool_paths[@]}"; do
  install -m 0755 "$fakes/record" "$layers/usr/${tool_paths[$tool]}"
done
for tool in "${missing[@]}"; do
  [[ -n ${tool_paths[$tool]-} ]] || { echo "enter.sh: no fake named $tool" >&2; exit 2; }
  rm "$layers/usr/${tool_paths[$tool]}"
  mknod "$layers/usr/${tool_paths[$tool]}" c 0 0
done
if ((!real_wireguard)); then
  mknod "$layers/usr/bin/wg" c 0 0
  mknod "$layers/usr/bin/wireguard-go" c 0 0
fi
touch "$layers/etc/resolv.conf"
mount -t overlay -o "ro,lowerdir=$layers/usr:/usr" overlay "$layers/usr-merged"
mount -t overlay -o "ro,lowerdir=$layers/etc:/etc" overlay "$layers/etc-merged"

args=(
  --die-with-parent --unshare-pid
  --tmpfs /
  --perms 0755 --dir /var --perms 0755 --dir /Library --perms 0755 --dir /opt --perms 0755 --dir /opt/homebrew
  --ro-bind "$layers/usr-merged" /usr
  --symlink usr/bin /bin --symlink usr/sbin /sbin --symlink usr/lib /lib
  --ro-bind "$layers/etc-merged" /etc
  --bind "$dir/resolv.conf" /etc/resolv.conf
  --dev /dev --proc /proc --tmpfs /tmp
  --bind "$dir/var-run" /var/run
  --bind "$dir/app-support" "/Library/Application Support"
  --bind "$dir/logs" /Library/Logs/ZeltoVPN
  --bind "$dir/homebrew-bin" /opt/homebrew/bin
  --bind "$dir/local-bin" /usr/local/bin
  --bind "$dir/harness" /harness
  --ro-bind "$fakes" /fakes
  --clearenv --setenv PATH "$path"
)
[[ -e /usr/lib64 ]] && args+=(--symlink usr/lib64 /lib64)
((tun)) && args+=(--dev-bind /dev/net/tun /dev/net/tun)
args+=("${extra[@]}")

# The sandbox starts with the three standard streams only, whatever this script
# was given: a stray descriptor would pass through to the daemon's children.
for fd in /proc/$$/fd/*; do
  fd=${fd##*/}
  if ((fd > 2 && fd != 255)); then exec {fd}>&-; fi
done

if [[ -n $netns ]]; then
  exec ip netns exec "$netns" bwrap "${args[@]}" -- "$@"
fi
exec bwrap --unshare-net "${args[@]}" -- "$@"
