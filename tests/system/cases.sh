# The system package test's cases, in order: each builds on the state the earlier ones leave (the
# installed package, the enrolled agent, the running service, the deployed application). Sourced by
# run, which provides in_ct (a command in the booted container), in_net (a program of this machine on
# the container's network), the devserver's URL and record, and the package's file name.

state=/var/lib/vantorel-agent
unit=vantorel-agent.service
apps=$root/tests/engine/apps

unit_prop() { in_ct systemctl show -p "$1" --value "$unit"; }
# The agent's own lines in the container's journal (systemd's lines about the unit are not its own).
agent_journal() { in_ct journalctl --no-pager -q -o cat "_SYSTEMD_UNIT=$unit"; }
heartbeats() { jq -c 'select(.kind == "heartbeat")' "$record" 2>/dev/null | wc -l; }
# more_heartbeats N: more than N heartbeats have arrived.
more_heartbeats() { [ "$(heartbeats)" -gt "$1" ]; }
health_of() { in_ct docker inspect -f '{{if .State.Health}}{{.State.Health.Status}}{{end}}' "$1" 2>/dev/null; }
through_edge() { in_net /usr/bin/curl -sk --max-time 5 --resolve "$1:443:127.0.0.1" "https://$1/"; }
edge_serves() { [ "$(through_edge "$1")" = "$2" ]; }
# The stop check's figures, kept for the summary.
stop_took=""

# The Engine's container list, read by this machine's curl through the container's root.
engine_list() { /usr/bin/curl -s --max-time 5 --unix-socket "/proc/$pid1/root/run/docker.sock" 'http://engine/containers/json?all=1'; }
# The installed version of a package, empty when it is not installed.
installed_version() { in_ct dpkg-query -W -f '${db:Status-Abbrev} ${Version}' "$1" 2>/dev/null | awk '$1 == "ii" {print $2}'; }

case_package_install() {
  local out p cli brought=""
  # As an operator installs it: apt with its default of installing recommendations.
  out=$(in_ct apt-get install -y "/root/$deb_name" 2>&1) ||
    { problem "apt-get install ./$deb_name failed: $(tail -n 5 <<<"$out")"; return; }
  expect_eq "package state" "$(in_ct dpkg-query -W -f '${Status}' vantorel-agent)" "install ok installed"
  expect_eq "unit loaded" "$(unit_prop LoadState)" loaded
  # Installing neither enables nor starts it: it can only start once enrolled.
  expect_eq "unit enabled" "$(in_ct systemctl is-enabled "$unit")" disabled
  expect_eq "unit active" "$(in_ct systemctl is-active "$unit")" inactive
  # The recommendations bring what jobs need: the Engine, the docker command line and Compose v2.
  for p in docker.io docker-cli docker-compose; do
    [ -n "$(installed_version "$p")" ] && brought+=" $p $(installed_version "$p")"
  done
  say "  the recommendations brought:$brought"
  expect_ok "the Engine's package" test -n "$(installed_version docker.io)"
  cli=$(in_ct dpkg -S /usr/bin/docker 2>&1)
  expect_match "the package of the docker command" "$cli" ': /usr/bin/docker$'
  out=$(in_ct docker compose version 2>&1)
  expect_match "docker compose version" "$out" '^Docker Compose version v?2\.'
}

case_engine() {
  local version api compose
  wait_until 60 in_ct docker version ||
    { problem "the Engine did not answer within 60s: $(in_ct docker version 2>&1 | tail -n 3)"; return; }
  version=$(in_ct docker version -f '{{.Server.Version}}' 2>&1)
  api=$(in_ct docker version -f '{{.Server.APIVersion}}' 2>&1)
  compose=$(in_ct docker compose version --short 2>&1)
  say "  Engine $version (API $api), Compose $compose"
  # The test images, built on this Engine and pushed to the registry on the container's network.
  docker() { in_ct docker "$@"; }
  build_images || problem "the test images could not be built on the Engine"
  unset -f docker
}
case_enroll() {
  local out status=0
  out=$(in_ct vantorel-agent --control "$dev_url" --token-file /root/enroll-token --enroll-only 2>&1) || status=$?
  expect_eq "--enroll-only exit status" "$status" 0
  expect_match "enrollment line" "$out" '^[0-9/]+ [0-9:]+ enrolled server srv-1$'
  expect_eq "config.json mode" "$(in_ct stat -c %a "$state/config.json" 2>&1)" 600
  expect_eq "state directory mode" "$(in_ct stat -c %a "$state" 2>&1)" 700
  expect_eq "enrolled host name" "$(jq -r 'select(.kind == "enroll") | .body.hostname' "$record" | head -n 1)" vantorel-system
}

case_service_start() {
  local before metrics
  before=$(heartbeats)
  expect_ok "systemctl enable --now" in_ct systemctl enable --now "$unit"
  expect_eq "unit active" "$(in_ct systemctl is-active "$unit")" active
  expect_eq "unit enabled" "$(in_ct systemctl is-enabled "$unit")" enabled
  wait_until 30 more_heartbeats "$before" || { problem "no heartbeat from the service within 30s"; return; }
  metrics=$(jq -c 'select(.kind == "heartbeat") | .body.metrics' "$record" | tail -n 1)
  # The service's view of the host: the container's processes and the nested Engine's containers
  # (none yet).
  jq -e '.memoryTotal > 0 and .memoryUsed > 0 and .diskTotal > 0 and .processCount > 0
         and .uptimeSeconds >= 0 and .dockerTotal == 0 and .dockerRunning == 0' <<<"$metrics" >/dev/null ||
    problem "the heartbeat's metrics are not sane: $metrics"
  # A second heartbeat shows the service keeps running; nothing it does when all is well logs a line.
  wait_until 30 more_heartbeats "$((before + 1))" || problem "no second heartbeat within 30s"
  expect_eq "the agent's journal lines" "$(agent_journal)" ""
}

case_install_app() {
  local payload path=$state/apps/shop-1/compose.yaml
  payload=$(jq -cn --rawfile yaml "$apps/shop-v1.yaml" '{appInstanceId: "shop-1", composeYaml: $yaml,
    reservedPorts: [18080], serviceCount: 2, publicUrl: "https://shop.example.test",
    probes: [{url: "http://127.0.0.1:18080/", expectedStatus: 200, retries: 5, timeoutSec: 5,
              intervalSec: 3, startSec: 0}]}')
  run_job install-1 install_app "$payload" || return
  expect_eq "success" "$(field .success)" true
  expect_eq "error" "$(field '.error // ""')" ""
  expect_eq "composePath" "$(field .result.composePath)" "$path"
  expect_match "status of web" "$(field .result.status)" 'shop-1-web-1 .*Up .*\(healthy\)'
  expect_eq "Compose file mode" "$(in_ct stat -c %a "$path" 2>&1)" 600
  expect_eq "web health" "$(health_of shop-1-web-1)" healthy
  expect_eq "worker state" "$(in_ct docker inspect -f '{{.State.Status}}' shop-1-worker-1 2>&1)" running
  expect_eq "the application answers" "$(in_net /usr/bin/curl -s --max-time 5 http://127.0.0.1:18080/)" shop-v1
}

case_apply_website() {
  run_job site-a apply_website '{"domain": "site-a.localhost", "target": "127.0.0.1:18080"}' || return
  expect_eq "success" "$(field .success)" true
  expect_eq "result" "$(field -c .result)" '{"publicUrl":"https://site-a.localhost"}'
  expect_eq "site file mode" "$(in_ct stat -c %a "$state/edge/sites/site-a.localhost.caddy" 2>&1)" 640
  expect_eq "edge container" "$(in_ct docker inspect -f '{{.State.Status}}' vantorel-edge-caddy-1 2>&1)" running
  # Caddy terminates TLS for the name with its internal authority and proxies to the application.
  wait_until 30 edge_serves site-a.localhost shop-v1 ||
    problem "https://site-a.localhost/ through the edge gave [$(through_edge site-a.localhost 2>&1)]"
}

# The heartbeat lists the Engine's containers as the Engine itself does (the application's two and
# the edge proxy's).
edge_listed() { last_heartbeat | jq -e '[.containers[]?.names[]] | index("vantorel-edge-caddy-1")' >/dev/null; }
case_inventory() {
  local hb engine name names
  wait_until 30 edge_listed || { problem "no heartbeat listed the edge proxy's container"; return; }
  hb=$(last_heartbeat)
  engine=$(engine_list)
  [ -n "$engine" ] || { problem "the Engine's container list could not be read"; return; }
  # Kept with the logs (SYSTEM_LOGS): the answer of this release's Engine, as fixtures are made of.
  printf '%s\n' "$engine" >"$work/containers.json"
  expect_eq "dockerTotal" "$(jq .dockerTotal <<<"$hb")" "$(jq length <<<"$engine")"
  expect_eq "dockerRunning" "$(jq .dockerRunning <<<"$hb")" "$(jq '[.[] | select(.State == "running")] | length' <<<"$engine")"
  names=$(jq -r '[.[].Names[0] | ltrimstr("/")] | sort | join(" ")' <<<"$engine")
  expect_eq "the Engine's containers" "$names" "shop-1-web-1 shop-1-worker-1 vantorel-edge-caddy-1"
  for name in $names; do
    expect_eq "$name as reported" "$(reported_container "$hb" "$name")" "$(engine_container "$engine" "$name")"
  done
  expect_match "status of shop-1-web-1" "$(jq -r '.containers[] | select(.names == ["shop-1-web-1"]) | .status' <<<"$hb")" \
    '^Up .*\(healthy\)$'
  expect_eq "ports of shop-1-web-1" "$(jq -c '.containers[] | select(.names == ["shop-1-web-1"]) | .ports | sort' <<<"$hb")" \
    "$(jq -c '[.[] | select(.Names == ["/shop-1-web-1"]) | .Ports[] | "\(.PublicPort):\(.PrivatePort)/\(.Type)"] | sort' <<<"$engine")"
}

# Under systemd: "systemctl status" shows the agent's own status line, and the watchdog ends an
# agent that truly hangs (stopped here with SIGSTOP) and starts it again, while one that waits for
# its ticks is never taken for hung. For the case the watchdog is shortened to 5 s by a drop-in
# under /run, which the case removes at its end.
main_pid() { unit_prop MainPID; }
# restarted_from PID: a new main process runs.
restarted_from() {
  local now
  now=$(main_pid)
  [ "$now" -gt 0 ] && [ "$now" != "$1" ] && [ "$(in_ct systemctl is-active "$unit")" = active ]
}
case_watchdog() {
  local dropin=/run/systemd/system/$unit.d text before restarts beats
  text=$(in_ct systemctl status --no-pager "$unit" 2>&1)
  expect_match "the status line in systemctl status" "$text" 'Status: "idle; last heartbeat [0-9]{2}:[0-9]{2}:[0-9]{2} ok"'
  expect_eq "the unit's watchdog" "$(unit_prop WatchdogUSec)" 2min

  mkdir -p "/proc/$pid1/root$dropin"
  printf '[Service]\nWatchdogSec=5s\n' >"/proc/$pid1/root$dropin/watchdog.conf"
  in_ct systemctl daemon-reload
  expect_ok "restart with a 5 s watchdog" in_ct systemctl restart "$unit"
  expect_eq "the shortened watchdog" "$(unit_prop WatchdogUSec)" 5s
  before=$(main_pid) restarts=$(unit_prop NRestarts)
  # Two more heartbeats, ten seconds or more: twice the watchdog without a restart.
  beats=$(heartbeats)
  wait_until 40 more_heartbeats "$((beats + 1))" || problem "no heartbeats from the agent under a 5 s watchdog"
  expect_eq "the main process after 10 s of a 5 s watchdog" "$(main_pid)" "$before"
  expect_eq "restarts after 10 s of a 5 s watchdog" "$(unit_prop NRestarts)" "$restarts"

  in_ct sh -c "kill -STOP $before"
  if wait_until 60 restarted_from "$before"; then
    expect_eq "restarts after the hang" "$(unit_prop NRestarts)" "$((restarts + 1))"
    expect_contains "systemd's word on it" "$(in_ct journalctl --no-pager -q -u "$unit" 2>&1)" "Watchdog timeout"
  else
    problem "the watchdog did not restart the stopped agent within 60s (MainPID $(main_pid), $(in_ct systemctl is-active "$unit"))"
    in_ct sh -c "kill -CONT $before"
  fi

  rm -rf "/proc/$pid1/root$dropin"
  in_ct systemctl daemon-reload
  expect_ok "restart as packaged" in_ct systemctl restart "$unit"
  expect_eq "the unit's watchdog again" "$(unit_prop WatchdogUSec)" 2min
}

case_idle_stop() {
  local start code status result
  # Idle: every job has its result, and a heartbeat went out after the last one.
  wait_until 30 more_heartbeats "$(heartbeats)"
  start=$(date +%s%N)
  expect_ok "systemctl stop" in_ct systemctl stop "$unit"
  stop_took=$((($(date +%s%N) - start) / 1000000))
  say "  systemctl stop took ${stop_took} ms"
  code=$(unit_prop ExecMainCode) status=$(unit_prop ExecMainStatus) result=$(unit_prop Result)
  # 1 is CLD_EXITED: the agent ended by itself, with status 0, and was not killed.
  expect_eq "how the agent ended (ExecMainCode)" "$code" 1
  expect_eq "exit status" "$status" 0
  expect_eq "unit result" "$result" success
  # SIGTERM ends an idle agent at once; the unit allows minutes only for a job's restore.
  ((stop_took < 10000)) || problem "stopping an idle agent took ${stop_took} ms"
  expect_eq "unit active" "$(in_ct systemctl is-active "$unit")" inactive
  expect_eq "the agent's journal lines" "$(agent_journal)" ""
}

case_upgrade() {
  local before after out
  expect_ok "systemctl start" in_ct systemctl start "$unit"
  before=$(unit_prop MainPID)
  [ "$before" -gt 0 ] || { problem "the service did not start again (MainPID $before)"; return; }
  out=$(in_ct apt-get install -y --reinstall "/root/$deb_name" 2>&1) ||
    { problem "apt-get install --reinstall failed: $(tail -n 5 <<<"$out")"; return; }
  after=$(unit_prop MainPID)
  expect_eq "unit active after the upgrade" "$(in_ct systemctl is-active "$unit")" active
  [ "$after" -gt 0 ] && [ "$after" != "$before" ] ||
    problem "the upgrade did not restart the service (MainPID $before, then $after)"
  expect_eq "unit enabled after the upgrade" "$(in_ct systemctl is-enabled "$unit")" enabled
  expect_eq "the application still answers" "$(in_net /usr/bin/curl -s --max-time 5 http://127.0.0.1:18080/)" shop-v1
}

case_security() {
  local report overall figure stated
  report=$(in_ct systemd-analyze security --no-pager "$unit" 2>&1)
  overall=$(grep -F 'Overall exposure level' <<<"$report")
  [ -n "$overall" ] || { problem "systemd-analyze security printed no exposure level: $(tail -n 3 <<<"$report")"; return; }
  figure=$(grep -oE '[0-9]+\.[0-9]+ [A-Z]+' <<<"$overall" | head -n 1)
  say "  systemd-analyze security: $figure ($(in_ct systemctl --version | head -n 1))"
  # The README gives operators the same figure.
  stated=$(tr -s ' \n' '  ' <"$root/README.md" | grep -oE 'exposure level of [0-9]+\.[0-9]+ [A-Z]+' | head -n 1)
  expect_eq "the figure the README states" "${stated#exposure level of }" "$figure"
}

case_remove() {
  local out
  out=$(in_ct apt-get remove -y vantorel-agent 2>&1) || { problem "apt-get remove failed: $(tail -n 5 <<<"$out")"; return; }
  expect_eq "unit active after removal" "$(in_ct systemctl is-active "$unit")" inactive
  expect_eq "unit known after removal" "$(unit_prop LoadState)" not-found
  in_ct test -e "/etc/systemd/system/multi-user.target.wants/$unit" && problem "the unit is still enabled"
  # The credentials and the applications' files stay, and the applications keep running.
  expect_eq "config.json kept" "$(in_ct stat -c %a "$state/config.json" 2>&1)" 600
  in_ct test -f "$state/apps/shop-1/compose.yaml" || problem "the application's Compose file went with the package"
  expect_eq "the application still answers" "$(in_net /usr/bin/curl -s --max-time 5 http://127.0.0.1:18080/)" shop-v1
}

all_cases=(package_install engine enroll service_start install_app apply_website inventory watchdog idle_stop upgrade security remove)
