# The Docker Engine killed while the agent's "compose up" runs, and started again a few seconds
# later, as a crash or the OOM killer and then the service manager would have it; the agent stays up
# throughout. Without live restore the restarted Engine stops every container it finds still running
# under its shim, so these cases run last: the redeploy first, which needs shop-1's first version
# running, then the first install.

# CONTAINER has started and waits for its health while the agent's "compose up" waits for it.
up_waits_for() {
  [ "$(docker inspect -f '{{.State.Status}} {{.State.Health.Status}}' "$1" 2>/dev/null)" = "running starting" ] &&
    agent_runs_up
}

# The processes the Engine's runtime keeps (containerd, the shims) and those of the containers.
runtime_processes() {
  local shims containerd procs
  shims=$(pgrep -fc "containerd-shim.*$exec_root")
  containerd=$(pgrep -fc "^containerd .*$exec_root")
  procs=$(cat /sys/fs/cgroup/"${cgparent#/}"/*/cgroup.procs /sys/fs/cgroup/*/"${cgparent#/}"/*/cgroup.procs 2>/dev/null | sort -u | wc -l)
  echo "containerd: $containerd, shims: $shims, processes in containers: $procs"
}

# kill_engine_in_up JOB APP-ID COMPOSE-FILE CONTAINER [EXTRA-JSON]: queues the install, waits until
# the agent's "compose up" waits for CONTAINER of the new file, SIGKILLs the Engine, and starts it
# again about 5 s later. Sets engine_back (SECONDS when it answered again).
engine_back=0
kill_engine_in_up() {
  queue_job "$1" install_app "$(install_payload "$2" "$3" "${5:-{\}}")" || { problem "job $1 could not be queued"; return 1; }
  if ! wait_until 120 up_waits_for "$4"; then
    problem "the agent's 'compose up' did not wait for $4 (job result: $(job_result "$1"))"
    return 1
  fi
  kill -KILL "$dockerd_pid"
  wait "$dockerd_pid" 2>/dev/null
  say "  killed the Engine (pid $dockerd_pid) in 'compose up' of $2; $(runtime_processes)"
  # The pause a service manager takes before it starts the Engine again; whatever the agent does
  # meanwhile meets no Engine.
  sleep 5
  start_engine || { problem "the Engine did not start again: $(tail -n 3 "$work/dockerd.log")"; return 1; }
  engine_back=$SECONDS
  say "  Engine back (pid $dockerd_pid); $(runtime_processes); containers: $(docker ps -a --format '{{.Names}} {{.Status}},' | tr '\n' ' ')"
}

result_posts() { jq -c --arg id "$1" 'select(.kind == "result" and .job == $id)' "$record" | wc -l; }

# Whatever of the project the Engine still holds: containers and networks.
project_left() {
  docker ps -a --filter "label=com.docker.compose.project=$1" --format 'container {{.Names}} {{.State}}'
  docker network ls --filter "label=com.docker.compose.project=$1" --format 'network {{.Name}}'
}
project_gone() { [ -z "$(project_left "$1")" ]; }

# engine_job_result JOB APP-ID: waits for the job's result after the Engine's return and checks what
# both cases expect of it. Leaves it in result; returns 1 when none came.
engine_job_result() {
  wait_until 120 has_result "$1" || { problem "no result for $1 within 120s of the Engine's return"; return 1; }
  result=$(job_result "$1")
  say "  result: $(head -c 400 <<<"$result")"
  expect_eq "success" "$(field .success)" false
  expect_eq "composePath" "$(field .result.composePath)" "$state/apps/$2/compose.yaml"
}

# A first install: the rollback's "down" cannot reach the Engine, so the result must not claim the
# containers were removed; the agent takes them away once the Engine is back.
case_engine_killed_in_install() {
  local left
  kill_engine_in_up engine-install stall-1 "$apps/stall.yaml" stall-1-db-1 '{"serviceCount": 2}' || return
  engine_job_result engine-install stall-1 || return
  expect_eq "rolledBack" "$(field .result.rolledBack)" false
  expect_match "rollbackMessage" "$(field .result.rollbackMessage)" 'may be left'
  wait_until $((engine_back + 60 - SECONDS)) project_gone stall-1
  left=$(project_left stall-1)
  expect_eq "stall-1 left a minute after the Engine's return" "${left//$'\n'/ }" ""
  expect_eq "result posts for engine-install" "$(result_posts engine-install)" 1
  expect_eq "job records left" "$(ls -A "$state/jobs" 2>&1)" ""
  remove_app stall-1
}

# shop_v1_serves: shop-1's first version runs, is healthy and answers.
shop_v1_serves() {
  [ "$(project_containers shop-1)" = $'shop-1-web-1 running\nshop-1-worker-1 running' ] && is_healthy shop-1-web-1 &&
    [ "$(curl -s --max-time 5 http://127.0.0.1:18080/)" = shop-v1 ]
}

# A redeploy: "up" of v2 had replaced shop-1's web container when the Engine went; v1 must run again.
case_engine_killed_in_redeploy() {
  expect_eq "shop-1 before the redeploy" "$(project_containers shop-1)" $'shop-1-web-1 running\nshop-1-worker-1 running'
  kill_engine_in_up engine-redeploy shop-1 "$apps/shop-v2-stall.yaml" shop-1-web-1 '{"serviceCount": 2}' || return
  engine_job_result engine-redeploy shop-1 || return
  wait_until $((engine_back + 60 - SECONDS)) shop_v1_serves
  expect_shop_v1
  expect_eq "result posts for engine-redeploy" "$(result_posts engine-redeploy)" 1
}

all_cases+=(engine_killed_in_redeploy engine_killed_in_install)
