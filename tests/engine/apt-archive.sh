# The machine's own Debian archive, read from its apt sources at run time (an address is never
# written into the repository). Sourced by fetch-compose and tests/system/run.

# machine_archive CODENAME: sets archive_uri and archive_keyring to the main archive that the
# machine's apt sources name for CODENAME (deb822 files first, then one-line entries; security and
# update suites are not the main archive). Returns 1 with the reason on stderr when there is none.
machine_archive() {
  local codename=$1 f
  archive_uri="" archive_keyring=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    read -r archive_uri archive_keyring < <(awk -v want="$codename" '
      function flush() {
        if (enabled != "no" && types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " want " ") && uris != "" && !found) {
          split(uris, u, " "); print u[1], signed; found = 1
        }
        types = ""; suites = ""; uris = ""; signed = ""; enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = $1; sub(/:$/, "", key); $1 = ""; sub(/^[ \t]+/, ""); val = $0 }
      tolower(key) == "types" { types = val }
      tolower(key) == "suites" { suites = val }
      tolower(key) == "uris" { uris = val }
      tolower(key) == "signed-by" { signed = val }
      tolower(key) == "enabled" { enabled = tolower(val) }
      END { flush() }' "$f") || true
    [ -n "$archive_uri" ] && break
  done
  if [ -z "$archive_uri" ]; then
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      archive_uri=$(awk -v want="$codename" '
        $1 == "deb" {
          i = 2
          if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
          if ($(i + 1) == want) { print $i; exit }
        }' "$f")
      [ -n "$archive_uri" ] && break
    done
  fi
  [ -n "$archive_uri" ] || { echo "no $codename archive found in the machine's apt sources" >&2; return 1; }
  case "$archive_uri" in
    http://* | https://*) ;;
    *) echo "the machine's $codename archive is not an http(s) address: $archive_uri" >&2; return 1 ;;
  esac
  case "$archive_keyring" in /*) [ -f "$archive_keyring" ] || archive_keyring="" ;; *) archive_keyring="" ;; esac
  [ -n "$archive_keyring" ] || archive_keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -f "$archive_keyring" ] || { echo "no Debian archive keyring at $archive_keyring" >&2; return 1; }
}
