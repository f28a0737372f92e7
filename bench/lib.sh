# Shell functions shared by the benchmark scripts; sourced, not run.

# The process named NAME among the descendants of ROOT.
descendant_named() {
  local frontier=("$1") next pid child
  while ((${#frontier[@]})); do
    next=()
    for pid in "${frontier[@]}"; do
      for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
        if [[ $(cat /proc/"$child"/comm 2>/dev/null) == "$2" ]]; then echo "$child"; return 0; fi
        next+=("$child")
      done
    done
    frontier=("${next[@]}")
  done
  return 1
}
