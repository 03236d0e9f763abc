# Compose files as people really write them (apps/real-*.yaml): obsolete keys, variables, fixed
# names, volumes and networks, health-gated start order, replicas, anchors, profiles, and two that
# cannot work on a server (a missing env file, a build without an image). Sourced by cases.sh after
# its own cases, whose state (the shop application, the gateway) these cases find but leave as they
# found it: every application installed here is removed again, and the gateway case restores the
# gateway and the edge proxy.

# remove_app APP-ID: takes the application's project away with its volumes and networks, and its
# directory below the state directory.
remove_app() {
  docker compose -f "$state/apps/$1/compose.yaml" down -v -t 0 --remove-orphans >/dev/null 2>&1
  rm -rf "${state:?}/apps/$1"
}

# real_install APP-ID SERVICE-COUNT CONTAINERS: installs apps/APP-ID.yaml, which must succeed with
# exactly CONTAINERS ("name state" lines, sorted) in its project, each with its row in the status.
# Returns 1 when no result came back.
real_install() {
  local id=$1 path=$state/apps/$1/compose.yaml status name
  run_job "$id" install_app "$(install_payload "$id" "$apps/$id.yaml" "{\"serviceCount\": $2}")" || return 1
  expect_eq "success" "$(field .success)" true
  expect_eq "error" "$(field '.error // ""')" ""
  expect_eq "rolledBack" "$(field .result.rolledBack)" false
  expect_eq "composePath" "$(field .result.composePath)" "$path"
  expect_file "Compose file" "$path" 600 <"$apps/$id.yaml"
  expect_eq "containers" "$(project_containers "$id")" "$3"
  status=$(field .result.status)
  for name in $(cut -d' ' -f1 <<<"$3"); do
    grep -q "^$name " <<<"$status" || problem "status has no row for $name: [$status]"
  done
}

# compose_warns FILE TEXT: Compose really warns about FILE, so the install went through its warnings
# (which share the pipe with the container ids the agent reads).
compose_warns() {
  expect_contains "Compose's warning for $1" "$(docker compose -f "$1" ps --all -q 2>&1 >/dev/null)" "$2"
}

env_of() { docker inspect -f '{{range .Config.Env}}{{println .}}{{end}}' "$1" 2>&1; }

case_real_version() {
  real_install real-version 1 "real-version-web-1 running" || return
  compose_warns "$state/apps/real-version/compose.yaml" 'the attribute `version` is obsolete'
  remove_app real-version
}

case_real_variables() {
  real_install real-variables 1 "real-variables-api-1 running" || return
  compose_warns "$state/apps/real-variables/compose.yaml" 'The \"API_TOKEN\" variable is not set'
  # The file is stored as sent; Compose filled in the blank and the default when it started it
  # (in no fixed order).
  expect_eq "variables in the container" "$(env_of real-variables-api-1 | grep -E '^(API_TOKEN|LOG_LEVEL)=' | sort)" \
    $'API_TOKEN=\nLOG_LEVEL=info'
  remove_app real-variables
}

case_real_container_name() {
  real_install real-container-name 1 "real-cache running" || return
  remove_app real-container-name
}

case_real_volume_network() {
  real_install real-volume-network 1 "real-volume-network-app-1 running" || return
  expect_eq "volume" "$(docker volume inspect -f '{{.Name}}' real-volume-network_appdata 2>&1)" real-volume-network_appdata
  expect_eq "network" "$(docker network inspect -f '{{.Driver}}' real-volume-network_backend 2>&1)" bridge
  expect_eq "mounts of app" "$(docker inspect -f '{{range .Mounts}}{{.Name}}:{{.Destination}} {{end}}' real-volume-network-app-1 2>&1)" \
    "real-volume-network_appdata:/var/lib/app "
  expect_eq "networks of app" \
    "$(docker inspect -f '{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}' real-volume-network-app-1 2>&1)" \
    "real-volume-network_backend "
  remove_app real-volume-network
}

case_real_healthy_dependency() {
  real_install real-healthy-dependency 2 \
    $'real-healthy-dependency-app-1 running\nreal-healthy-dependency-db-1 running' || return
  expect_eq "db health" "$(health_of real-healthy-dependency-db-1)" healthy
  remove_app real-healthy-dependency
}

case_real_restart() {
  real_install real-restart 1 "real-restart-web-1 running" || return
  expect_eq "restart policy" "$(docker inspect -f '{{.HostConfig.RestartPolicy.Name}}' real-restart-web-1 2>&1)" unless-stopped
  remove_app real-restart
}

case_real_replicas() {
  real_install real-replicas 2 $'real-replicas-worker-1 running\nreal-replicas-worker-2 running' || return
  remove_app real-replicas
}

case_real_anchors() {
  local c
  real_install real-anchors 2 $'real-anchors-api-1 running\nreal-anchors-worker-1 running' || return
  # Both services got the merged defaults, not just the keys written at the service itself.
  for c in real-anchors-api-1 real-anchors-worker-1; do
    expect_eq "$c: image, restart policy, log size" \
      "$(docker inspect -f '{{.Config.Image}} {{.HostConfig.RestartPolicy.Name}} {{index .HostConfig.LogConfig.Config "max-size"}}' "$c" 2>&1)" \
      "$app_image unless-stopped 10m"
    expect_contains "$c: environment" "$(env_of "$c")" "TZ=UTC"
  done
  remove_app real-anchors
}

case_real_profiles() {
  # serviceCount counts the services that run without a profile, as the control server does.
  real_install real-profiles 1 "real-profiles-web-1 running" || return
  remove_app real-profiles
}

# The two files that cannot work on a server: both fail, and the rollback of a first install
# leaves the new Compose file but no container.
case_real_env_file_missing() {
  local path=$state/apps/real-env-file-missing/compose.yaml
  run_job real-env-file-missing install_app "$(install_payload real-env-file-missing "$apps/real-env-file-missing.yaml")" || return
  expect_rolled_back "$path" "new containers were stopped and removed"
  expect_eq "error" "$(field .error)" "Compose validation failed: env file $state/apps/real-env-file-missing/.env.production \
not found: stat $state/apps/real-env-file-missing/.env.production: no such file or directory"
  expect_file "Compose file" "$path" 600 <"$apps/real-env-file-missing.yaml"
  expect_eq "containers" "$(project_containers real-env-file-missing)" ""
  remove_app real-env-file-missing
}

case_real_build_only() {
  local path=$state/apps/real-build-only/compose.yaml
  run_job real-build-only install_app "$(install_payload real-build-only "$apps/real-build-only.yaml")" || return
  expect_rolled_back "$path" "new containers were stopped and removed"
  # Validation passes and the pull skips the service; "up" then tries to build it with the Engine's
  # builder, in the application directory, where there is no Dockerfile.
  expect_match "error" "$(field .error)" '^application start failed: '
  expect_match "error" "$(field .error)" 'failed to read dockerfile: open [^ ]*Dockerfile: no such file or directory$'
  expect_eq "containers" "$(project_containers real-build-only)" ""
  remove_app real-build-only
}

# --- control gateway with an obsolete version key, stopped ----------------------------------------

case_real_gateway_stopped() {
  local saved=$work/gateway.saved gw_was="" edge_was
  # What is there now, to be put back at the end.
  if [ -f "$gateway_file" ]; then
    cp -p "$gateway_file" "$saved"
    gw_was=$(docker compose -f "$gateway_file" ps --status running -q caddy 2>/dev/null)
  fi
  edge_was=$(docker ps -q --filter label=com.docker.compose.project=vantorel-edge)
  # The edge proxy goes, so that the test can tell whether the agent starts it again.
  [ -z "$edge_was" ] || docker compose -f "$edge/compose.yaml" down -t 0 >/dev/null 2>&1 || problem "could not take the edge proxy down"

  mkdir -p /opt/vantorel
  { printf 'version: "3.8"\n\n'; cat "$here/gateway/docker-compose.yml"; } >"$gateway_file"
  cp "$here/gateway/Caddyfile" /opt/vantorel/
  { docker compose -f "$gateway_file" up -d && docker compose -f "$gateway_file" stop caddy; } >/dev/null 2>&1 ||
    { problem "the gateway could not be set up stopped"; return; }
  compose_warns "$gateway_file" 'the attribute `version` is obsolete'

  # The target is shop-1 from install_first.
  if run_job site-f apply_website '{"domain": "site-f.localhost", "target": "127.0.0.1:18080"}'; then
    expect_eq "success" "$(field .success)" true
    expect_eq "result" "$(field -c .result)" '{"publicUrl":"https://site-f.localhost"}'
    expect_file "site file" "$edge/sites/site-f.localhost.caddy" 640 < <(site_file site-f.localhost 127.0.0.1:18080)
    expect_eq "edge containers" "$(project_containers vantorel-edge)" "vantorel-edge-caddy-1 running"
    expect_eq "gateway containers" "$(project_containers vantorel)" "vantorel-caddy-1 exited"
    wait_until 30 edge_serves site-f.localhost shop-v1 ||
      problem "https://site-f.localhost/ through the edge gave [$(through_edge site-f.localhost 2>&1)]"
  fi

  rm -f "$edge/sites/site-f.localhost.caddy"
  if [ -f "$saved" ]; then
    mv "$saved" "$gateway_file"
    [ -z "$gw_was" ] || docker compose -f "$gateway_file" start caddy >/dev/null 2>&1 || problem "could not restart the gateway"
  else
    docker compose -f "$gateway_file" down -t 0 >/dev/null 2>&1
    rm -rf /opt/vantorel
  fi
  if [ -z "$edge_was" ] && [ -f "$edge/compose.yaml" ]; then
    docker compose -f "$edge/compose.yaml" down -t 0 >/dev/null 2>&1 || problem "could not take the edge proxy down again"
  fi
}

all_cases+=(real_version real_variables real_container_name real_volume_network real_healthy_dependency
  real_restart real_replicas real_anchors real_profiles real_env_file_missing real_build_only
  real_gateway_stopped)
