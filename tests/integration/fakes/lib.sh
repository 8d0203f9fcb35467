# Shared by the fake host programs: record one call (argv NUL-separated, stdin bytes).

# The tool runs with only the sandbox's bin on PATH; the fakes' own helpers
# (cat, mkdir, basename) come from the host, after the sandbox's programs.
PATH="$PATH:/usr/bin:/bin"

fake_record() {
  local dir="$FAKE_HOST_DIR/calls" n lock
  # Calls may overlap (a removal in the background of an unpack): the count is
  # taken under a lock, so no record overwrites another.
  { : >>"$dir/.lock"; } 2>/dev/null
  exec {lock}<"$dir/.lock"
  flock "$lock"
  n=$(cat "$dir/.count" 2>/dev/null)
  n=$(( ${n:-0} + 1 ))
  # A fake stopped by the tool's interrupt may die mid-write: the count is replaced
  # whole, and a number whose record is already there is never reused.
  while FAKE_REC=$(printf '%s/%06d' "$dir" "$n"); [ -e "$FAKE_REC" ]; do n=$((n + 1)); done
  mkdir -p "$FAKE_REC"
  echo "$n" > "$dir/.count.$$" && mv -f "$dir/.count.$$" "$dir/.count"
  exec {lock}>&-
  printf '%s\0' "$@" > "$FAKE_REC/argv"
  cat > "$FAKE_REC/stdin"
}

# Runs the test's answer for a program, if it wrote one; "$@" are the program's arguments.
fake_respond() {
  local name=$1
  shift
  local resp="$FAKE_HOST_DIR/responses/$name"
  if [ -f "$resp" ]; then
    . "$resp" < "$FAKE_REC/stdin"
  fi
}
