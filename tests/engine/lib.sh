# Shared helpers of the engine suite: logging, bounded waits, the case bookkeeping and assertions,
# and talking to the development control server. Sourced by run, inner and cases.sh.

# Lines carry the suite's name: log_prefix, set before sourcing (default "engine").
say() { printf '%s: %s\n' "${log_prefix:-engine}" "$*"; }
warn() { printf '%s: %s\n' "${log_prefix:-engine}" "$*" >&2; }

# wait_until SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds; false when time runs out.
wait_until() {
  local limit=$1 start=$SECONDS
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS - start >= limit)) && return 1
    sleep 0.2
  done
}

# pid_alive PID: the process exists and is not a zombie.
pid_alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# stop_pid NAME PID [GRACE]: SIGTERM, wait up to GRACE seconds (default 10), then SIGKILL. Only ever
# called with the id of a process this suite started.
stop_pid() {
  local name=$1 pid=$2 grace=${3:-10} start=$SECONDS
  [ -n "$pid" ] || return 0
  pid_alive "$pid" || { wait "$pid" 2>/dev/null; return 0; }
  kill -TERM "$pid" 2>/dev/null
  while pid_alive "$pid"; do
    if ((SECONDS - start >= grace)); then
      warn "$name (pid $pid) did not stop within ${grace}s; killing it"
      kill -KILL "$pid" 2>/dev/null
      break
    fi
    sleep 0.1
  done
  wait "$pid" 2>/dev/null
  return 0
}

# --- cases and checks ---------------------------------------------------------------------------

passed=0
failed=0
failed_names=()
case_name=""
case_problems=()

case_begin() {
  case_name=$1
  case_problems=()
  case_start=$SECONDS
  say "case $case_name"
}

# problem TEXT: records a failed check of the current case.
problem() {
  case_problems+=("$*")
  printf '  FAILED CHECK: %s\n' "$*"
}

case_end() {
  local took=$((SECONDS - case_start))
  if [ ${#case_problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
    say "PASS $case_name (${took}s)"
  else
    failed=$((failed + 1))
    failed_names+=("$case_name")
    say "FAIL $case_name (${took}s): ${#case_problems[@]} failed check(s)"
  fi
}

# run_cases ONLY [stop]: runs the cases named in the array all_cases, in order, each by its function
# case_NAME; only those listed in ONLY (names apart by spaces) when it is not empty. With "stop", a
# failed case ends the run.
run_cases() {
  local only=$1 stop=${2:-} c
  for c in "${all_cases[@]}"; do
    if [ -n "$only" ] && [[ " $only " != *" $c "* ]]; then continue; fi
    case_begin "$c"
    "case_$c"
    case_end
    if [ "$stop" = stop ] && [ "$failed" -ne 0 ]; then return; fi
  done
}

# expect_eq WHAT ACTUAL EXPECTED
expect_eq() {
  [ "$2" == "$3" ] || problem "$1: expected [$3], got [$2]"
}

# expect_match WHAT TEXT EXTENDED-REGEX
expect_match() {
  [[ $2 =~ $3 ]] || problem "$1: [$2] does not match /$3/"
}

# expect_contains WHAT TEXT PART
expect_contains() {
  [[ $2 == *"$3"* ]] || problem "$1: [$2] does not contain [$3]"
}

# expect_not_contains WHAT TEXT PART
expect_not_contains() {
  [[ $2 != *"$3"* ]] || problem "$1: [$2] contains [$3]"
}

# expect_ok WHAT COMMAND...: the command succeeds.
expect_ok() {
  local what=$1 out
  shift
  out=$("$@" 2>&1) || problem "$what: '$*' failed: $(tail -n 3 <<<"$out")"
}

# expect_file WHAT PATH MODE < EXPECTED: the file holds exactly the bytes of standard input and has
# the octal MODE.
expect_file() {
  local what=$1 path=$2 mode=$3
  if [ ! -f "$path" ]; then
    problem "$what: $path is missing"
    return
  fi
  cmp -s "$path" - || problem "$what: $path differs from the expected bytes: [$(head -c 300 "$path")]"
  expect_eq "$what: mode of $path" "$(stat -c %a "$path")" "$mode"
}

# --- the heartbeat's container inventory --------------------------------------------------------

# The newest heartbeat's metrics in the devserver's record, as one JSON value.
last_heartbeat() { jq -c 'select(.kind == "heartbeat") | .body.metrics' "$record" | tail -n 1; }

# reported_container METRICS NAME: the container NAME as a heartbeat's metrics (one JSON value) carry
# it: id, names, image, state and ports (sorted: the Engine may list a container's ports in another
# order between two answers).
reported_container() {
  jq -c --arg n "$2" '.containers[] | select(.names == [$n]) | {id, names, image, state, ports: (.ports | if . then sort else . end)}' <<<"$1"
}

# engine_container LIST NAME: the container NAME of the Engine's /containers/json answer, in the
# heartbeat's form. The status text is left out of both: it moves on ("Up 3 seconds").
engine_container() {
  jq -c --arg n "/$2" '.[] | select(.Names == [$n]) | {id: .Id[:12], names: [.Names[] | ltrimstr("/")],
    image: .Image, state: .State, ports: (if (.Ports // []) == [] then null else [.Ports[] |
      if .PublicPort > 0 then "\(.PublicPort):\(.PrivatePort)/\(.Type)" else "\(.PrivatePort)/\(.Type)" end] | sort end)}' <<<"$1"
}

# --- the development control server -------------------------------------------------------------

# queue_job ID TYPE PAYLOAD-JSON: hands one job to the devserver's queue.
queue_job() {
  local body
  body=$(jq -cn --arg id "$1" --arg type "$2" --argjson payload "$3" '{id: $id, type: $type, payload: $payload}')
  curl -sf --max-time 5 -o /dev/null -d "$body" "$dev_url/dev/jobs"
}

# job_result ID: the result body the agent posted for the job, once it is there.
job_result() {
  jq -c --arg id "$1" 'select(.kind == "result" and .job == $id) | .body' "$record" 2>/dev/null | head -n 1
}

# run_job ID TYPE PAYLOAD-JSON [LIMIT]: queues the job and waits for its result, which is left in
# the variable result (empty when none came within LIMIT seconds, default 300).
result=""
run_job() {
  local id=$1 limit=${4:-300} start=$SECONDS
  result=""
  if ! queue_job "$1" "$2" "$3"; then
    problem "job $id could not be queued"
    return 1
  fi
  while [ -z "$result" ]; do
    if ((SECONDS - start >= limit)); then
      problem "no result for job $id within ${limit}s"
      return 1
    fi
    sleep 0.5
    result=$(job_result "$id")
  done
  say "  job $id finished in $((SECONDS - start))s: $(head -c 400 <<<"$result")"
}

# field [JQ-OPTIONS] JQ-FILTER: applies the filter to the current job result, raw output.
field() { jq -r "$@" <<<"$result"; }
