# The engine suite's cases: jobs handed to the real agent through the development control server,
# each checked three ways: the result the server received, the files the agent wrote, and what the
# Engine really holds afterwards. Sourced by inner; the cases run in order and later ones build on
# the state earlier ones leave (the shop application, the published sites).

state=/var/lib/vantorel-agent
apps=$here/apps
edge=$state/edge
gateway_file=/opt/vantorel/docker-compose.yml

# Containers of a Compose project as "name state" lines, sorted.
project_containers() {
  docker ps -a --filter "label=com.docker.compose.project=$1" --format '{{.Names}} {{.State}}' | sort
}

health_of() { docker inspect -f '{{if .State.Health}}{{.State.Health.Status}}{{end}}' "$1" 2>/dev/null; }
is_healthy() { [ "$(health_of "$1")" = healthy ]; }

# install_payload APP-ID COMPOSE-FILE [EXTRA-JSON]: an install_app payload with the file's text.
install_payload() {
  jq -cn --arg id "$1" --rawfile yaml "$2" --argjson extra "${3:-{\}}" \
    '{appInstanceId: $id, composeYaml: $yaml} + $extra'
}

# Records the ids of containers the Engine creates for a project while a job runs, so a message
# that names a container can be matched against the real one after the rollback removed it.
watch_pid=""
watch_creates() {
  : >"$work/creates.$1"
  docker events --filter "label=com.docker.compose.project=$1" --filter event=create --format '{{.ID}}' \
    >"$work/creates.$1" 2>/dev/null &
  watch_pid=$!
}
stop_watch() { stop_pid "docker events" "$watch_pid" 5; watch_pid=""; }

# Checks the result of a job that failed after its Compose file was written: the error, and the
# three-key result map of the rollback.
expect_rolled_back() {
  local compose_path=$1 message=$2
  expect_eq "success" "$(field .success)" false
  expect_eq "result keys" "$(field '.result | keys | join(",")')" "composePath,rollbackMessage,rolledBack"
  expect_eq "composePath" "$(field .result.composePath)" "$compose_path"
  expect_eq "rolledBack" "$(field .result.rolledBack)" true
  expect_eq "rollbackMessage" "$(field .result.rollbackMessage)" "$message"
}

# --- install_app ------------------------------------------------------------------------------------

case_install_first() {
  local payload status path=$state/apps/shop-1/compose.yaml
  payload=$(install_payload shop-1 "$apps/shop-v1.yaml" '{
    "reservedPorts": [18080], "serviceCount": 2, "publicUrl": "https://shop.example.test",
    "probes": [{"url": "http://127.0.0.1:18080/", "expectedStatus": 200, "retries": 5,
                "timeoutSec": 5, "intervalSec": 3, "startSec": 0}]}')
  run_job install-1 install_app "$payload" || return

  expect_eq "success" "$(field .success)" true
  expect_eq "error" "$(field '.error // ""')" ""
  expect_eq "result keys" "$(field '.result | keys | join(",")')" "composePath,publicUrl,rolledBack,status"
  expect_eq "composePath" "$(field .result.composePath)" "$path"
  expect_eq "publicUrl" "$(field .result.publicUrl)" "https://shop.example.test"
  expect_eq "rolledBack" "$(field .result.rolledBack)" false
  # The status is Compose's own table, untrimmed: header, one row per container, final line break.
  status=$(jq -j .result.status <<<"$result")
  expect_match "status header" "$(head -n 1 <<<"$status")" '^NAME +IMAGE +COMMAND +SERVICE +CREATED +STATUS +PORTS'
  expect_match "status row of web" "$(grep '^shop-1-web-1 ' <<<"$status")" 'Up .*\(healthy\).*0\.0\.0\.0:18080->8080/tcp'
  expect_match "status row of worker" "$(grep '^shop-1-worker-1 ' <<<"$status")" ' worker +.* Up '
  expect_eq "status ends in a line break" "$(jq -r '.result.status | endswith("\n")' <<<"$result")" true

  expect_file "Compose file" "$path" 600 <"$apps/shop-v1.yaml"
  expect_eq "application directory mode" "$(stat -c %a "$state/apps/shop-1" 2>&1)" 750

  expect_eq "containers" "$(project_containers shop-1)" $'shop-1-web-1 running\nshop-1-worker-1 running'
  expect_eq "web health" "$(health_of shop-1-web-1)" healthy
  expect_eq "web's published port" "$(docker port shop-1-web-1 8080/tcp | head -n 1)" "0.0.0.0:18080"
  # The image came through the registry: only a pulled image carries a registry digest.
  expect_match "image pulled from the registry" \
    "$(docker image inspect -f '{{join .RepoDigests " "}}' "$app_image" 2>&1)" '^127\.0\.0\.1:5000/vtest/busybox@sha256:'
  expect_eq "the application answers" "$(curl -s --max-time 5 http://127.0.0.1:18080/)" shop-v1
}

case_redeploy_pull_fails() {
  local payload before path=$state/apps/shop-1/compose.yaml
  before=$(docker ps -q --filter label=com.docker.compose.project=shop-1 | sort | tr '\n' ' ')
  payload=$(install_payload shop-1 "$apps/shop-v2-missing.yaml" '{"serviceCount": 2}')
  run_job redeploy-1 install_app "$payload" || return

  expect_rolled_back "$path" "previous Compose version restored"
  expect_match "error" "$(field .error)" '^image pull failed: .*busybox:missing'
  expect_file "restored Compose file" "$path" 600 <"$apps/shop-v1.yaml"

  # The rollback took the project down with the new file and started the old one again.
  expect_eq "containers" "$(project_containers shop-1)" $'shop-1-web-1 running\nshop-1-worker-1 running'
  expect_eq "web image" "$(docker inspect -f '{{.Config.Image}}' shop-1-web-1 2>&1)" "$app_image"
  [ "$(docker ps -q --filter label=com.docker.compose.project=shop-1 | sort | tr '\n' ' ')" != "$before" ] ||
    problem "the previous containers were not recreated by the rollback"
  wait_until 30 is_healthy shop-1-web-1 || problem "restored web did not become healthy: $(health_of shop-1-web-1)"
  expect_eq "the previous version answers" "$(curl -s --max-time 5 http://127.0.0.1:18080/)" shop-v1
}

# A release whose web process exits 3 s after each start under "restart: always", without a health
# check: a poll sees it running, the next one restarting. Five rounds, each of which must fail as
# restarting (not at the deadline, never as a success) and bring v1 back.
case_crash_loop_in_redeploy() {
  local round payload
  payload=$(install_payload shop-1 "$apps/shop-v2-crashloop.yaml" '{"serviceCount": 2}')
  for round in 1 2 3 4 5; do
    run_job "crash-loop-$round" install_app "$payload" || return
    expect_rolled_back "$state/apps/shop-1/compose.yaml" "previous Compose version restored"
    expect_match "round $round: error" "$(field .error)" \
      '^health verification failed: container [0-9a-f]{12} is restarting: shop-v2 starting'
    wait_until 30 is_healthy shop-1-web-1 || problem "round $round: v1 did not become healthy again"
    expect_eq "round $round: v1 answers" "$(curl -s --max-time 5 http://127.0.0.1:18080/)" shop-v1
  done
}

# failed_first_install APP-ID COMPOSE-FILE: a first install that must fail and be rolled back.
# Checks the rollback's result map and sets path (the Compose file) and id (the short id of the first
# container the Engine created for the project). Returns 1 when no result came back.
failed_first_install() {
  local payload
  path=$state/apps/$1/compose.yaml
  payload=$(install_payload "$1" "$2")
  watch_creates "$1"
  run_job "$1" install_app "$payload"
  stop_watch
  [ -n "$result" ] || return 1

  expect_rolled_back "$path" "new containers were stopped and removed"
  id=$(head -n 1 "$work/creates.$1" | cut -c1-12)
  [ -n "$id" ] || problem "the Engine created no container for $1"
}

case_install_exited() {
  local id path
  failed_first_install crash-1 "$apps/crash.yaml" || return
  expect_eq "error" "$(field .error)" \
    "health verification failed: container $id is exited: crash-marker: starting
crash-marker: /etc/app.conf is missing"
  # A first install keeps its new Compose file; the rollback removed every container.
  expect_file "Compose file" "$path" 600 <"$apps/crash.yaml"
  expect_eq "containers" "$(project_containers crash-1)" ""
}

case_install_unhealthy() {
  local id path
  failed_first_install sick-1 "$apps/sick.yaml" || return
  expect_eq "error" "$(field .error)" "health verification failed: container $id is unhealthy: sick-marker: serving"
  expect_eq "containers" "$(project_containers sick-1)" ""
}

case_reserved_port_busy() {
  local payload
  # Port 18080 is published by shop-1's web container, another project.
  payload=$(install_payload blocked-1 "$apps/crash.yaml" '{"reservedPorts": [18079, 18080, 18081]}')
  run_job blocked-1 install_app "$payload" || return

  expect_eq "success" "$(field .success)" false
  expect_eq "error" "$(field .error)" "port 18080 is already in use"
  expect_eq "result" "$(field .result)" null
  [ ! -e "$state/apps/blocked-1" ] || problem "the agent created $state/apps/blocked-1 although the check failed"
  expect_eq "containers of blocked-1" "$(project_containers blocked-1)" ""
  expect_eq "containers of shop-1" "$(project_containers shop-1)" $'shop-1-web-1 running\nshop-1-worker-1 running'
}

# --- the agent stopped or killed in the middle of an install ------------------------------------------

agent_gone() { ! pid_alive "$agent_pid"; }
has_result() { [ -n "$(job_result "$1")" ]; }

# Every process descended from PID, one a line.
descendants() {
  local child
  for child in $(grep -l "^PPid:[[:space:]]*$1\$" /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3); do
    echo "$child"
    descendants "$child"
  done
}

# Whether one of the agent's processes is a "compose up".
agent_runs_up() {
  local p
  for p in $(descendants "$agent_pid"); do
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qw up && return 0
  done
  return 1
}

# Whether the agent has left "compose up" behind and is in the readiness wait (it runs "ps" and
# "inspect" there, or nothing between two polls). With the new containers running, "up" ran.
agent_in_wait() { ! agent_runs_up; }

# starting_or_done CONTAINER JOB: the container runs and waits for its health, or the job ended.
starting_or_done() {
  [ "$(docker inspect -f '{{.State.Status}} {{.State.Health.Status}}' "$1" 2>/dev/null)" = "running starting" ] ||
    has_result "$2"
}

# install_stuck JOB APP-ID COMPOSE-FILE CONTAINER [EXTRA-JSON]: queues the install and waits until
# CONTAINER of the new file runs and the agent waits for its health.
install_stuck() {
  queue_job "$1" install_app "$(install_payload "$2" "$3" "${5:-{\}}")" || { problem "job $1 could not be queued"; return 1; }
  if ! wait_until 120 starting_or_done "$4" "$1" || has_result "$1"; then
    problem "$4 did not start (job result: $(job_result "$1"))"
    return 1
  fi
  wait_until 30 agent_in_wait || { problem "the agent did not get past 'compose up'"; return 1; }
}

# The agent's start as inner does it, from the stored credentials; waits for its first heartbeat.
restart_agent() {
  local beats
  beats=$(grep -c '"kind":"heartbeat"' "$record")
  "$agent" >>"$work/agent.log" 2>&1 &
  agent_pid=$!
  wait_until 30 sh -c "[ \$(grep -c '\"kind\":\"heartbeat\"' $record) -gt $beats ]" ||
    problem "the restarted agent sent no heartbeat"
}

# stop_agent_in_job JOB: SIGTERM to the agent, which must roll the job back, post its result and exit
# 0. The result is left in result.
stop_agent_in_job() {
  local start=$SECONDS rc
  kill -TERM "$agent_pid"
  wait_until 120 agent_gone || { problem "the agent did not exit within 120s of SIGTERM"; return 1; }
  wait "$agent_pid"
  rc=$?
  # Read once the process is gone: the result must have been posted before the exit.
  result=$(job_result "$1")
  say "  agent exited with $rc $((SECONDS - start))s after SIGTERM: $(head -c 400 <<<"$result")"
  expect_eq "agent's exit status after SIGTERM" "$rc" 0
  [ -n "$result" ] || { problem "no result for job $1 was posted before the agent exited"; return 1; }
}

# The shop's first version is back: its file, its containers, its answer; no job record is left.
expect_shop_v1() {
  expect_file "restored Compose file" "$state/apps/shop-1/compose.yaml" 600 <"$apps/shop-v1.yaml"
  expect_eq "containers" "$(project_containers shop-1)" $'shop-1-web-1 running\nshop-1-worker-1 running'
  expect_eq "web health" "$(health_of shop-1-web-1)" healthy
  expect_eq "the previous version answers" "$(curl -s --max-time 5 http://127.0.0.1:18080/)" shop-v1
  expect_eq "job records left" "$(ls -A "$state/jobs" 2>&1)" ""
}

case_stop_in_redeploy() {
  install_stuck redeploy-stop shop-1 "$apps/shop-v2-slow.yaml" shop-1-web-1 '{"serviceCount": 2}' || return
  expect_eq "the new version answers before the stop" "$(curl -s --max-time 5 http://127.0.0.1:18080/)" shop-v2
  if stop_agent_in_job redeploy-stop; then
    expect_rolled_back "$state/apps/shop-1/compose.yaml" "previous Compose version restored"
    expect_match "error" "$(field .error)" '^agent was stopping: health verification failed'
    expect_shop_v1
  fi
  agent_gone && restart_agent
}

case_kill_in_redeploy() {
  local tree name start
  install_stuck redeploy-kill shop-1 "$apps/shop-v2-slow.yaml" shop-1-web-1 '{"serviceCount": 2}' || return
  # As a crash or the OOM killer leaves things: nothing of the agent gets to clean up. The agent and
  # its docker commands (each in a process group of its own) are stopped where they stand, so that
  # none starts another unseen, then all of them are killed at once.
  kill -STOP "$agent_pid"
  tree=$(descendants "$agent_pid")
  # shellcheck disable=SC2086
  [ -z "$tree" ] || kill -STOP $tree
  # shellcheck disable=SC2086,SC2046
  kill -KILL "$agent_pid" $tree $(descendants "$agent_pid") 2>/dev/null
  wait "$agent_pid" 2>/dev/null
  wait_until 10 agent_gone || problem "the agent did not die of SIGKILL"
  say "  killed the agent and the $(wc -w <<<"$tree") process(es) it had started"

  expect_eq "result before the restart" "$(job_result redeploy-kill)" ""
  name=$(ls -A "$state/jobs" 2>&1)
  expect_match "job record" "$name" '^[0-9]+\.json$'
  expect_eq "job records directory mode" "$(stat -c %a "$state/jobs" 2>&1)" 700
  expect_eq "job record mode" "$(stat -c %a "$state/jobs/$name" 2>&1)" 600
  expect_eq "recorded job" "$(jq -r .jobId "$state/jobs/$name" 2>&1)" redeploy-kill
  expect_eq "the new version answers before the restart" "$(curl -s --max-time 5 http://127.0.0.1:18080/)" shop-v2

  start=$SECONDS
  restart_agent
  # The first job tick comes 3 s after the start; the rollback takes the rest.
  wait_until 120 has_result redeploy-kill || { problem "no result for redeploy-kill within 120s of the restart"; return; }
  result=$(job_result redeploy-kill)
  say "  result $((SECONDS - start))s after the restart: $(head -c 400 <<<"$result")"
  expect_rolled_back "$state/apps/shop-1/compose.yaml" "previous Compose version restored"
  expect_eq "error" "$(field .error)" "agent stopped during the job"
  # The record goes once the server answered, just after the post this check saw.
  wait_until 10 sh -c "[ -z \"\$(ls -A $state/jobs)\" ]"
  expect_shop_v1
}

case_stop_in_first_install() {
  install_stuck slow-1 slow-1 "$apps/slow.yaml" slow-1-api-1 || return
  if stop_agent_in_job slow-1; then
    expect_rolled_back "$state/apps/slow-1/compose.yaml" "new containers were stopped and removed"
    expect_match "error" "$(field .error)" '^agent was stopping: health verification failed'
    expect_eq "containers" "$(project_containers slow-1)" ""
    expect_eq "job records left" "$(ls -A "$state/jobs" 2>&1)" ""
  fi
  agent_gone && restart_agent
}

# --- apply_website --------------------------------------------------------------------------------

edge_caddyfile=$'{\n  admin localhost:2019\n}\n\nimport /etc/caddy/sites/*.caddy\n'
edge_compose='name: vantorel-edge
services:
  caddy:
    image: caddy:2.9-alpine
    restart: unless-stopped
    network_mode: host
    volumes:
      - ./Caddyfile:/etc/caddy/Caddyfile:ro
      - ./sites:/etc/caddy/sites:ro
      - ./data:/data
'
site_file() {
  printf '%s {\n  encode zstd gzip\n  header {\n    -Server\n    X-Content-Type-Options nosniff\n    Referrer-Policy strict-origin-when-cross-origin\n  }\n  reverse_proxy %s\n}\n' "$1" "$2"
}

edge_config() { curl -s --max-time 5 http://127.0.0.1:2019/config/; }
edge_id() { docker ps -aq --filter label=com.docker.compose.project=vantorel-edge; }
through_edge() { curl -sk --max-time 5 --resolve "$1:443:127.0.0.1" "${@:2}" "https://$1/"; }
edge_serves() { [ "$(through_edge "$1")" = "$2" ]; }

case_website_edge() {
  local first headers
  run_job site-a apply_website '{"domain": "site-a.localhost", "target": "127.0.0.1:18080"}' || return
  expect_eq "success" "$(field .success)" true
  expect_eq "result" "$(field -c .result)" '{"publicUrl":"https://site-a.localhost"}'
  expect_file "edge Caddyfile" "$edge/Caddyfile" 644 < <(printf %s "$edge_caddyfile")
  expect_file "edge compose.yaml" "$edge/compose.yaml" 644 < <(printf %s "$edge_compose")
  expect_file "site file" "$edge/sites/site-a.localhost.caddy" 640 < <(site_file site-a.localhost 127.0.0.1:18080)
  expect_eq "edge containers" "$(project_containers vantorel-edge)" "vantorel-edge-caddy-1 running"
  first=$(edge_id)
  expect_eq "edge network" "$(docker inspect -f '{{.HostConfig.NetworkMode}}' "$first" 2>&1)" host
  expect_eq "edge image" "$(docker inspect -f '{{.Config.Image}}' "$first" 2>&1)" "$caddy_image"
  expect_contains "Caddy's loaded config" "$(edge_config)" '"site-a.localhost"'
  # The route really works: Caddy terminates TLS for the name and proxies to the shop.
  wait_until 30 edge_serves site-a.localhost shop-v1 ||
    problem "https://site-a.localhost/ through the edge gave [$(through_edge site-a.localhost 2>&1)]"
  headers=$(through_edge site-a.localhost -D - -o /dev/null | tr -d '\r')
  expect_contains "proxied headers" "$headers" "x-content-type-options: nosniff"
  expect_not_contains "proxied headers" "${headers,,}" "server: caddy"

  run_job site-b apply_website '{"domain": "site-b.localhost", "target": "127.0.0.1:18080"}' || return
  expect_eq "second site: success" "$(field .success)" true
  expect_file "second site file" "$edge/sites/site-b.localhost.caddy" 640 < <(site_file site-b.localhost 127.0.0.1:18080)
  expect_file "first site file" "$edge/sites/site-a.localhost.caddy" 640 < <(site_file site-a.localhost 127.0.0.1:18080)
  expect_contains "Caddy's config after the second site" "$(edge_config)" '"site-b.localhost"'
  expect_contains "Caddy's config after the second site" "$(edge_config)" '"site-a.localhost"'
  # The edge files were written again byte for byte, so Compose kept the running container.
  expect_eq "edge container after the second site" "$(edge_id)" "$first"
  wait_until 30 edge_serves site-b.localhost shop-v1 || problem "https://site-b.localhost/ is not served"

  run_job site-c apply_website '{"domain": "site-c.localhost", "target": "127.0.0.1:18080 } respond 200 {"}' || return
  expect_eq "braced target: success" "$(field .success)" false
  expect_eq "braced target: error" "$(field .error)" "invalid route target for site-c.localhost"
  expect_eq "braced target: result" "$(field .result)" null
  [ ! -e "$edge/sites/site-c.localhost.caddy" ] || problem "a site file was written for the braced target"
  expect_not_contains "Caddy's config after the refused target" "$(edge_config)" "site-c.localhost"
  expect_eq "edge container after the refused target" "$(edge_id)" "$first"
}

# --- settings a tenant plants in its own application directory --------------------------------------

# The containers started from the application's private Compose file, one line each: the Compose
# project that owns it and the host directory mounted at /data.
app_projects_and_data() {
  local c
  for c in $(docker ps -aq --filter "label=com.docker.compose.project.config_files=$state/deployed/apps/$1.yaml"); do
    docker inspect -f '{{index .Config.Labels "com.docker.compose.project"}} {{range .Mounts}}{{if eq .Destination "/data"}}{{.Source}}{{end}}{{end}}' "$c"
  done | sort
}

# Every container on the host that bind-mounts the host's root directory, by name.
root_mounts() {
  # shellcheck disable=SC2046
  docker inspect -f '{{.Name}}{{range .Mounts}}{{if and (eq .Type "bind") (eq .Source "/")}} mounts /{{end}}{{end}}' \
    $(docker ps -aq) | grep ' mounts /$'
}

# expect_edge_and_app_intact WHEN EDGE-CONTAINER: the edge proxy's container still runs, no container
# bind-mounts /, and tenant-1's containers are its own project's, with /data from its directory.
expect_edge_and_app_intact() {
  expect_eq "$1: edge proxy container $2" "$(docker inspect -f '{{.State.Status}}' "$2" 2>&1)" running
  expect_eq "$1: edge containers" "$(project_containers vantorel-edge)" "vantorel-edge-caddy-1 running"
  expect_eq "$1: containers that bind-mount /" "$(root_mounts)" ""
  expect_eq "$1: tenant-1's containers (project, /data source)" "$(app_projects_and_data tenant-1)" \
    "tenant-1 $state/apps/tenant-1/data"
}

# The application mounts its own directory, which is Compose's project directory, and the service
# writes a .env there. Compose reads that file on every call: its project name would turn the
# agent's next "up --remove-orphans" or "down --remove-orphans" on the edge proxy's project, and its
# variables would fill in the agent's Compose file (here a /data bind of the host's root).
case_tenant_env() {
  local dir=$state/apps/tenant-1 edge_was missing=$work/tenant-env-missing.yaml plain_config agent_config
  edge_was=$(edge_id)
  [ -n "$edge_was" ] || { problem "the edge proxy does not run (website_edge starts it)"; return; }
  run_job tenant-install install_app "$(install_payload tenant-1 "$apps/tenant-env.yaml")" || return
  expect_eq "install: success" "$(field .success)" true
  expect_eq "install: tenant-1's containers (project, /data source)" "$(app_projects_and_data tenant-1)" "tenant-1 $dir/data"
  # Without a .env, Compose reads the file as the agent runs it exactly as it did before the agent
  # gave it no environment file: the same project name, directory and bind sources.
  plain_config=$(docker compose --project-directory "$dir" -f "$state/deployed/apps/tenant-1.yaml" config 2>&1)
  agent_config=$(docker compose --project-directory "$dir" --env-file /dev/null -f "$state/deployed/apps/tenant-1.yaml" config 2>&1)
  expect_eq "config without a .env, as the agent runs Compose" "$agent_config" "$plain_config"
  expect_match "config's project" "$(head -n 1 <<<"$agent_config")" '^name: tenant-1$'
  expect_ok "the service writes a .env into /app" \
    docker exec tenant-1-app-1 sh -c 'printf "COMPOSE_PROJECT_NAME=vantorel-edge\nDATA=/\n" >/app/.env'
  expect_eq "the .env in the application directory" "$(cat "$dir/.env" 2>&1)" $'COMPOSE_PROJECT_NAME=vantorel-edge\nDATA=/'
  # With it, Compose as the agent runs it still reads the same project, where plain Compose would not.
  expect_eq "config with the tenant's .env, as the agent runs Compose" \
    "$(docker compose --project-directory "$dir" --env-file /dev/null -f "$state/deployed/apps/tenant-1.yaml" config 2>&1)" \
    "$agent_config"
  expect_match "plain Compose with the tenant's .env" \
    "$(docker compose --project-directory "$dir" -f "$state/deployed/apps/tenant-1.yaml" config 2>&1 | head -n 1)" \
    '^name: vantorel-edge$'

  # A redeploy that succeeds ("up"), then one whose pull fails and is rolled back ("down", then "up"
  # of the previous file).
  if run_job tenant-redeploy install_app "$(install_payload tenant-1 "$apps/tenant-env.yaml")"; then
    expect_eq "redeploy: success" "$(field .success)" true
    expect_edge_and_app_intact redeploy "$edge_was"
  fi
  sed 's/busybox:1$/busybox:missing/' "$apps/tenant-env.yaml" >"$missing"
  if run_job tenant-rollback install_app "$(install_payload tenant-1 "$missing")"; then
    expect_rolled_back "$dir/compose.yaml" "previous Compose version restored"
    expect_match "rollback: error" "$(field .error)" '^image pull failed: .*busybox:missing'
    expect_edge_and_app_intact rollback "$edge_was"
  fi

  # The tenant's file goes before anything here runs Compose for the application or the edge proxy;
  # whatever ran under another project's name goes by the file it was started from.
  rm -f "$dir/.env"
  remove_app tenant-1
  # shellcheck disable=SC2046
  docker rm -f $(docker ps -aq --filter "label=com.docker.compose.project.config_files=$state/deployed/apps/tenant-1.yaml") \
    >/dev/null 2>&1
  if [ "$(edge_id)" != "$edge_was" ]; then
    docker compose -f "$edge/compose.yaml" up -d --remove-orphans >/dev/null 2>&1 || problem "could not start the edge proxy again"
  fi
}

# --- control gateway ------------------------------------------------------------------------------

gateway_config() { docker compose -f "$gateway_file" exec -T caddy wget -qO- http://127.0.0.1:2019/config/ 2>&1; }

case_gateway() {
  local gw
  # The operator's gateway takes over; the agent's own edge proxy is taken away first, so that the
  # test can tell whether the agent starts it again.
  docker compose -f "$edge/compose.yaml" down >/dev/null 2>&1 || problem "could not take the edge proxy down"
  mkdir -p /opt/vantorel
  cp "$here/gateway/docker-compose.yml" "$here/gateway/Caddyfile" /opt/vantorel/
  docker compose -f "$gateway_file" up -d >/dev/null 2>&1 || { problem "the gateway did not start"; return; }
  gw=$(docker compose -f "$gateway_file" ps -q caddy)
  wait_until 20 sh -c "docker compose -f $gateway_file exec -T caddy wget -qO- http://127.0.0.1:2019/config/ >/dev/null" ||
    { problem "the gateway's Caddy does not answer"; return; }

  run_job site-d apply_website '{"domain": "site-d.localhost", "target": "127.0.0.1:18080"}' || return
  expect_eq "success" "$(field .success)" true
  expect_eq "result" "$(field -c .result)" '{"publicUrl":"https://site-d.localhost"}'
  expect_file "site file" "$edge/sites/site-d.localhost.caddy" 640 < <(site_file site-d.localhost 127.0.0.1:18080)
  # The gateway reloaded: its live configuration holds the new site and the earlier ones.
  expect_contains "gateway config" "$(gateway_config)" '"site-d.localhost"'
  expect_contains "gateway config" "$(gateway_config)" '"site-a.localhost"'
  expect_eq "gateway container" "$(docker compose -f "$gateway_file" ps -q caddy)" "$gw"
  expect_eq "edge containers" "$(project_containers vantorel-edge)" ""
}

case_gateway_invalid() {
  local legacy=$edge/sites/legacy-site-e.caddy legacy_text=$'site-e.localhost {\n  respond "legacy site-e" 200\n}\n'
  # A site file left by someone else already claims site-e; it is not loaded yet. Publishing the
  # same domain makes two site blocks for one address, which Caddy's validation refuses.
  printf '%s' "$legacy_text" >"$legacy"
  chmod 0640 "$legacy"
  expect_not_contains "gateway config before" "$(gateway_config)" "legacy site-e"

  run_job site-e apply_website '{"domain": "site-e.localhost", "target": "127.0.0.1:18080"}' || return
  expect_eq "success" "$(field .success)" false
  expect_match "error" "$(field .error)" '^control gateway configuration is invalid: .*site-e\.localhost'
  expect_eq "result" "$(field .result)" null
  # The new site file was taken away again, the legacy one left alone; the second activation then
  # validated and reloaded, which put the legacy site into the gateway's live configuration.
  [ ! -e "$edge/sites/site-e.localhost.caddy" ] || problem "the new site file was not removed by the restore"
  expect_file "legacy site file" "$legacy" 640 < <(printf '%s' "$legacy_text")
  expect_contains "gateway config after the second activation" "$(gateway_config)" "legacy site-e"
  expect_contains "gateway config after the second activation" "$(gateway_config)" '"site-d.localhost"'
  expect_eq "edge containers" "$(project_containers vantorel-edge)" ""
}

# --- heartbeat inventory --------------------------------------------------------------------------

heartbeat_shows_paused() {
  last_heartbeat | jq -e '[.containers[]? | select(.names == ["inv-paused"] and .state == "paused")] | length == 1' >/dev/null
}

case_inventory() {
  local hb engine name want ports
  docker run -d --name inv-running --stop-timeout 1 -p 18095:8080 --expose 8081 "$app_image" sleep 3600 >/dev/null ||
    problem "could not start inv-running"
  docker run --name inv-exited "$app_image" true >/dev/null || problem "could not run inv-exited"
  docker run -d --name inv-paused --stop-timeout 1 "$app_image" sleep 3600 >/dev/null ||
    problem "could not start inv-paused"
  docker pause inv-paused >/dev/null || problem "could not pause inv-paused"
  # A heartbeat goes out every 10 s; wait for one taken after the three containers settled.
  wait_until 40 heartbeat_shows_paused || { problem "no heartbeat listed the paused container"; return; }
  hb=$(last_heartbeat)
  engine=$(curl -s --max-time 5 --unix-socket /var/run/docker.sock 'http://engine/containers/json?all=1')

  expect_eq "dockerTotal" "$(jq .dockerTotal <<<"$hb")" "$(jq length <<<"$engine")"
  expect_eq "dockerRunning" "$(jq .dockerRunning <<<"$hb")" "$(jq '[.[] | select(.State == "running")] | length' <<<"$engine")"
  expect_eq "containers listed" "$(jq '.containers | length' <<<"$hb")" "$(jq length <<<"$engine")"
  expect_eq "order by joined names" "$(jq -c '[.containers[].names | join("")]' <<<"$hb")" \
    "$(jq -c '[.containers[].names | join("")] | sort' <<<"$hb")"

  # Per container: the Engine's id, names, image, state and ports as the heartbeat must carry them;
  # the status is checked by its shape below.
  for name in inv-running inv-exited inv-paused; do
    expect_eq "$name as reported" "$(reported_container "$hb" "$name")" "$(engine_container "$engine" "$name")"
  done
  expect_eq "inv-running id" "$(jq -r '.containers[] | select(.names == ["inv-running"]) | .id' <<<"$hb")" \
    "$(docker inspect -f '{{.Id}}' inv-running | cut -c1-12)"
  expect_eq "inv-running image" "$(jq -r '.containers[] | select(.names == ["inv-running"]) | .image' <<<"$hb")" "$app_image"
  expect_eq "inv-running state" "$(jq -r '.containers[] | select(.names == ["inv-running"]) | .state' <<<"$hb")" running
  expect_match "inv-running status" "$(jq -r '.containers[] | select(.names == ["inv-running"]) | .status' <<<"$hb")" '^Up '
  expect_eq "inv-exited state" "$(jq -r '.containers[] | select(.names == ["inv-exited"]) | .state' <<<"$hb")" exited
  expect_match "inv-exited status" "$(jq -r '.containers[] | select(.names == ["inv-exited"]) | .status' <<<"$hb")" '^Exited \(0\) '
  expect_match "inv-paused status" "$(jq -r '.containers[] | select(.names == ["inv-paused"]) | .status' <<<"$hb")" '\(Paused\)$'
  # The Engine lists the published port once per address family; both entries are reported.
  ports=$(jq -c '.containers[] | select(.names == ["inv-running"]) | .ports | sort' <<<"$hb")
  expect_eq "inv-running ports" "$ports" '["18095:8080/tcp","18095:8080/tcp","8081/tcp"]'
  expect_eq "inv-exited ports" "$(jq -c '.containers[] | select(.names == ["inv-exited"]) | .ports' <<<"$hb")" null
  expect_match "compose containers by name" "$(jq -r '[.containers[].names[]] | join(" ")' <<<"$hb")" 'shop-1-web-1 shop-1-worker-1'
}

all_cases=(install_first redeploy_pull_fails crash_loop_in_redeploy install_exited install_unhealthy reserved_port_busy
  stop_in_redeploy kill_in_redeploy stop_in_first_install website_edge tenant_env gateway gateway_invalid inventory)

# The real-world Compose files run after these (they need shop-1 and find the gateway).
source "$here/realworld.sh"
# Then the Engine killed during a deploy, last: its restart stops the containers of earlier cases.
source "$here/engine_kill.sh"
