# Package helpers shared by scripts/setup and scripts/setup-arm64 (sourced). They use $sudo: empty
# when running as root, else "sudo".

# missing_packages PACKAGE...: prints, one a line, the packages that are not installed. A package
# counts when it is installed for this machine's architecture or for all; a name with ":ARCH" counts
# for that architecture (beside foreign-architecture copies, dpkg lists one entry per architecture).
missing_packages() {
  local native p arch
  native=$(dpkg --print-architecture)
  for p in "$@"; do
    arch=$native
    [[ "$p" == *:* ]] && arch=${p##*:}
    dpkg-query -W -f='${Architecture} ${Status}\n' "$p" 2>/dev/null |
      grep -Eq "^($arch|all) install ok installed$" || echo "$p"
  done
}

# without_service_starts COMMAND...: runs an install under a policy-rc.d that refuses every service
# start. Packages such as docker.io ship services their install scripts would start at once in the
# machine's own network namespace; the tests run them only inside private namespaces. The policy is a
# temporary file, or, when the machine has its own, ours bound over it in a private mount namespace
# for the command alone. Returns the command's status.
without_service_starts() {
  local policy=/usr/sbin/policy-rc.d deny file status=0 previous
  deny='#!/bin/sh\n# vantorel scripts: no service starts while packages install\nexit 101\n'
  if [ -e "$policy" ]; then
    file=$(mktemp)
    printf "$deny" >"$file"
    chmod 0755 "$file"
    $sudo unshare -m --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh \
      "$file" "$policy" "$@" || status=$?
    rm -f "$file"
  else
    # An interrupted install must not leave the policy behind.
    previous=$(trap -p EXIT)
    trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
    printf "$deny" | $sudo tee "$policy" >/dev/null
    $sudo chmod 0755 "$policy"
    $sudo "$@" || status=$?
    $sudo rm -f "$policy"
    eval "${previous:-trap - EXIT}"
  fi
  return "$status"
}
