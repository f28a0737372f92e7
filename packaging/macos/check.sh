#!/bin/bash
# Checks the launchd job and the newsyslog entry without a Mac: the property
# list parses (plistutil, and Python's strict reader) and holds what the
# daemon relies on; the newsyslog line has newsyslog.conf's fields in their
# forms, with the flags that the log rotation needs. Prints what is wrong and
# exits 1, or exits 0 silently.
#
#   packaging/macos/check.sh [DIR]   (default: the directory of this script)
set -uo pipefail
dir=${1:-$(dirname "$0")}
plist=$dir/com.zeltovpn.helper.plist
newsyslog=$dir/com.zeltovpn.helper.newsyslog.conf
log=/Library/Logs/ZeltoVPN/zeltovpn-helper.log
failed=0

fail() {
  echo "check.sh: $*" >&2
  failed=1
}

# ---- the launchd job ----
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# plistutil exits 0 even when it cannot read its input (it says so on standard
# output): what it printed and wrote decides.
# A round trip through the binary form gives the canonical XML, one element a line.
if ! command -v plistutil >/dev/null; then
  fail "plistutil is missing (Debian: libplist-utils)"
elif ! plistutil -i "$plist" -o "$tmp/job.bin" -f bin >"$tmp/err" 2>&1 || [[ -s $tmp/err || ! -s $tmp/job.bin ]]; then
  fail "$plist: plistutil cannot read it: $(cat "$tmp/err")"
else
  plistutil -i "$tmp/job.bin" -o "$tmp/job.xml" -f xml
fi
python3 -c 'import plistlib, sys; plistlib.load(open(sys.argv[1], "rb"))' "$plist" 2>"$tmp/err" ||
  fail "$plist: not a property list: $(tail -n 1 "$tmp/err")"

# The element that follows <key>$1</key>, in the canonical XML.
value_of() {
  awk -v key="<key>$1</key>" 'found { sub(/^[ \t]+/, ""); print; exit } { sub(/^[ \t]+/, "") } $0 == key { found = 1 }' \
    "$tmp/job.xml" 2>/dev/null
}
# expect_value KEY ELEMENT
expect_value() {
  local actual
  actual=$(value_of "$1")
  [[ $actual == "$2" ]] || fail "$plist: $1 is ${actual:-missing}, not $2"
}
if [[ -s $tmp/job.xml ]]; then
  expect_value Label "<string>com.zeltovpn.helper</string>"
  expect_value ProgramArguments "<array>"
  grep -qxF $'\t\t<string>/Library/PrivilegedHelperTools/zeltovpn-helper</string>' "$tmp/job.xml" ||
    fail "$plist: ProgramArguments does not start the installed daemon"
  expect_value UserName "<string>root</string>"
  expect_value GroupName "<string>wheel</string>"
  expect_value RunAtLoad "<true/>"
  expect_value KeepAlive "<true/>"
  expect_value StandardErrorPath "<string>$log</string>"
  # A standard output that launchd opened would stay in the old file after a rotation.
  [[ -z $(value_of StandardOutPath) ]] || fail "$plist: sets StandardOutPath"
fi

# ---- the newsyslog entry ----
# logfilename [owner:group] mode count size when flags [pid_file [signal]]
entries=0
while read -r -a field; do
  [[ ${#field[@]} -eq 0 || ${field[0]} == \#* ]] && continue
  ((++entries))
  [[ ${field[1]-} == *:* ]] || field=("${field[0]}" "" "${field[@]:1}")
  name=${field[0]} owner=${field[1]} mode=${field[2]-} count=${field[3]-} size=${field[4]-} when=${field[5]-}
  flags=${field[6]-}
  [[ $name == "$log" ]] || fail "$newsyslog: rotates $name, not $log"
  [[ -z $owner || $owner =~ ^[a-z_][a-z0-9_]*:[a-z_][a-z0-9_]*$ ]] || fail "$newsyslog: owner:group $owner"
  [[ $mode =~ ^[0-7]{3}$ ]] || fail "$newsyslog: mode $mode"
  [[ $count =~ ^[0-9]+$ ]] || fail "$newsyslog: count $count"
  [[ $size =~ ^([0-9]+|\*)$ ]] || fail "$newsyslog: size $size"
  [[ $when =~ ^([0-9]+|\*|@[0-9T]+|\$[DWM][0-9D;]*)$ ]] || fail "$newsyslog: when $when"
  [[ $flags =~ ^[-BCDGJNUWZ]+$ ]] || fail "$newsyslog: flags $flags (Apple's newsyslog has no X flag)"
  [[ $flags == *B* ]] || fail "$newsyslog: no B flag: newsyslog would write a line of its own into the new file"
  [[ $flags == *N* ]] || fail "$newsyslog: no N flag: newsyslog would signal syslogd's pid file"
  ((${#field[@]} <= 7)) || fail "$newsyslog: a pid file or signal for a daemon that follows the file itself"
done <"$newsyslog"
((entries == 1)) || fail "$newsyslog: $entries entries, not 1"

exit "$failed"
