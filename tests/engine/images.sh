# Builds the suite's images from Debian's own binaries, once per run (no registry outside is reached):
#   127.0.0.1:5000/vtest/busybox:1   busybox-static as a root file system; pushed to the registry and
#                                    removed locally, so the first `docker compose pull` really pulls
#   caddy:2.9-alpine                 Debian's caddy binary with its shared libraries on that root file
#                                    system, set up like the real image, so the agent's edge project runs
# Sourced by inner and tests/system/run; needs $work, and a running Engine for build_images.

# The registry's configuration in $work/registry.yml: its storage in $work/registry, loopback port
# 5000, warnings only. Started with: docker-registry serve "$work/registry.yml".
write_registry_config() {
  mkdir -p "$work/registry"
  cat >"$work/registry.yml" <<EOF
version: 0.1
log:
  level: warn
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $work/registry
http:
  addr: 127.0.0.1:5000
EOF
}

app_image=127.0.0.1:5000/vtest/busybox:1
caddy_image=caddy:2.9-alpine

busybox_rootfs() {
  local dir=$1 applet
  mkdir -p "$dir/bin" "$dir/etc" "$dir/tmp" "$dir/root" "$dir/proc" "$dir/sys" "$dir/dev"
  chmod 1777 "$dir/tmp"
  cp /bin/busybox "$dir/bin/busybox"
  for applet in $("$dir/bin/busybox" --list); do
    [ -e "$dir/bin/$applet" ] || ln -s busybox "$dir/bin/$applet"
  done
  echo 'root:x:0:0:root:/root:/bin/sh' >"$dir/etc/passwd"
  echo 'root:x:0:' >"$dir/etc/group"
  printf '127.0.0.1 localhost\n::1 localhost\n' >"$dir/etc/hosts"
}

build_images() {
  local fs=$work/rootfs lib
  busybox_rootfs "$fs/busybox" || return 1
  tar -C "$fs/busybox" -c . | docker import --change 'CMD ["sh"]' - "$app_image" >/dev/null || return 1
  docker push "$app_image" >"$work/push.log" 2>&1 || { cat "$work/push.log"; return 1; }

  busybox_rootfs "$fs/caddy" || return 1
  mkdir -p "$fs/caddy/usr/bin" "$fs/caddy/etc/caddy" "$fs/caddy/config" "$fs/caddy/data" "$fs/caddy/srv"
  cp /usr/bin/caddy "$fs/caddy/usr/bin/caddy"
  for lib in $(ldd /usr/bin/caddy | grep -oE '/[^ ]+'); do
    mkdir -p "$fs/caddy$(dirname "$lib")"
    cp -L "$lib" "$fs/caddy$lib"
  done
  printf '{\n  admin localhost:2019\n}\n\n:80 {\n  respond "caddy stand-in"\n}\n' >"$fs/caddy/etc/caddy/Caddyfile"
  tar -C "$fs/caddy" -c . | docker import \
    --change 'ENV XDG_CONFIG_HOME=/config' --change 'ENV XDG_DATA_HOME=/data' --change 'WORKDIR /srv' \
    --change 'CMD ["caddy", "run", "--config", "/etc/caddy/Caddyfile", "--adapter", "caddyfile"]' \
    - "$caddy_image" >/dev/null || return 1

  docker rmi "$app_image" >/dev/null || return 1
  rm -rf "$fs"
}
