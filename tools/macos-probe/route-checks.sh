#!/bin/sh
# The routing table as the first run on a Mac records it (docs/macos-first-run.md,
# "Routes that outlive the tunnel"). Prints, under a heading each, what the
# checks compare; changes nothing.
#
#   tools/macos-probe/route-checks.sh table IF    every route of both families through IF
#   tools/macos-probe/route-checks.sh get         the route(8) blocks of the queries the daemon makes
set -u

table() {
  # netstat names its columns on a header line: the interface is the column
  # called Netif, wherever it stands.
  for family in inet inet6; do
    echo "== netstat -rn -f $family, through $1"
    netstat -rn -f "$family" | awk -v want="$1" '
      $1 == "Destination" { for (i = 1; i <= NF; i++) if ($i == "Netif") column = i; next }
      column && $column == want { print; found = 1 }
      END { if (!found) print "(none)" }'
  done
}

get() {
  for query in "-n get 10.99.1.1" "-n get -inet6 2001:db8::7" "-n get 203.0.113.0" "-n get -host 203.0.113.0" \
    "-n get -inet6 2001:4860:4860::8888"; do
    echo "== route $query"
    # shellcheck disable=SC2086  # the query's words
    route $query 2>&1
    echo "(exit $?)"
  done
}

case ${1-} in
  table) [ $# -eq 2 ] || { echo "usage: $0 table IF" >&2; exit 2; }; table "$2" ;;
  get) get ;;
  *) echo "usage: $0 table IF | get" >&2; exit 2 ;;
esac
