#!/usr/bin/env bash
# Prints deb-src entries for the distribution's own archives, derived from
# the deb entries this machine's apt already uses, so no archive host is
# written down here. Usage: apt-source-entries.sh [apt-etc-dir] [codename]
# Prints a deb822 ".sources" text on stdout; exits 1 with a message when the
# sources hold no deb entry of the distribution.
set -euo pipefail
etc=${1:-/etc/apt}
codename=${2:-}
if [ -z "$codename" ] && [ -r /etc/os-release ]; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
fi
if [ -z "$codename" ]; then
  echo "apt-source-entries: cannot tell the distribution's code name (no VERSION_CODENAME in /etc/os-release)" >&2
  exit 1
fi

out=$(
  # One-line entries: "deb [options] URI suite component..."
  for f in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v cn="$codename" '
      $1 == "deb" {
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        uri = $i; suite = $(i + 1)
        if (suite !~ ("^" cn "($|-|/)")) next
        comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps " " $j
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n\n", uri, suite, comps
      }' "$f"
  done
  # deb822 stanzas with "Types: deb" whose suites are the distribution's own.
  for f in "$etc"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case "$(basename "$f")" in bootimage-src.sources) continue ;; esac
    awk -v cn="$codename" '
      function flush(   k, n, s, keep, out) {
        if (!has_deb || enabled == "no" || uris == "" || suites == "") { reset(); return }
        n = split(suites, s, " "); keep = ""
        for (k = 1; k <= n; k++) if (s[k] ~ ("^" cn "($|-|/)")) keep = keep (keep == "" ? "" : " ") s[k]
        if (keep != "") {
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, keep, comps
          if (signed != "") printf "Signed-By: %s\n", signed
          printf "\n"
        }
        reset()
      }
      function reset() { has_deb = 0; enabled = ""; uris = ""; suites = ""; comps = ""; signed = "" }
      function value(line) { sub(/^[^:]*:[ \t]*/, "", line); return line }
      BEGIN { reset() }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { if (last == "signed-by:") signed = signed "\n" $0; next }  # continued field (an inline key)
      { last = tolower($1) }
      tolower($1) == "types:"      { v = " " value($0) " "; has_deb = (v ~ / deb /) }
      tolower($1) == "enabled:"    { enabled = tolower(value($0)) }
      tolower($1) == "uris:"       { uris = value($0) }
      tolower($1) == "suites:"     { suites = value($0) }
      tolower($1) == "components:" { comps = value($0) }
      tolower($1) == "signed-by:"  { signed = value($0) }
      END { flush() }' "$f"
  done
)
if [ -z "$out" ]; then
  echo "apt-source-entries: no deb entry for \"$codename\" in $etc/sources.list or $etc/sources.list.d; add one (or a deb-src entry) for the archive that holds the lz4 source package" >&2
  exit 1
fi
printf '%s\n' "$out"
