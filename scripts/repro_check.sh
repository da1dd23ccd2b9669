#!/usr/bin/env bash
# Checks that the downloads can be rebuilt bit for bit: builds `make package`
# twice from clean clones of one commit and compares what the two builds put
# into dist/ with cmp (make repro-check).
#
#   scripts/repro_check.sh [COMMIT]        (default HEAD)
#
# The two builds differ in everything that must not matter: the folder (other
# names and depths), the user (as root the second build runs as a user id of
# its own through setpriv; otherwise both run as the caller with other
# HOME, USER and LOGNAME), the umask (022, then 077), the time zone and the
# locale, and the time (the second starts after the first has ended). Prints
# the SHA-256 of each download from both builds; exits 1 if any differs (and
# names the members of a differing archive that differ).
#
# Environment: JOBS (default 4), TMPDIR (where the two clones go, removed
# afterwards unless KEEP=1; as root, it must be open to other users). Needs
# the packages of `scripts/setup.sh package` and `scripts/setup.sh web`
# installed (the first build installs them as root) and npm's registry (each
# build runs npm ci with a home of its own; proxy variables pass through).
set -euo pipefail
# The scratch folders must be open to the second build's user.
umask 022

src=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-4}
commit=$(git -C "$src" rev-parse --verify "${1:-HEAD}^{commit}")

die() { echo "repro-check: $*" >&2; exit 1; }

[ -z "$(git -C "$src" status --porcelain --untracked-files=no)" ] ||
  echo "repro-check: the work tree has uncommitted changes; checking commit $commit alone" >&2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quern-repro.XXXXXX")
chmod 0755 "$scratch"
cleanup() { if [ "${KEEP:-0}" = 1 ]; then echo "repro-check: kept $scratch"; else rm -rf "$scratch"; fi; }
trap cleanup EXIT

# A user id of the second build's own, when this runs as root: one no account
# has (nothing to add or remove), with a home and a temporary folder in the
# scratch folder.
other_uid=""
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  other_uid=54321
  while getent passwd "$other_uid" >/dev/null || getent group "$other_uid" >/dev/null; do
    other_uid=$((other_uid + 1))
  done
fi

# clone DIR: a clean clone of the commit in DIR, with its own home and
# temporary folder beside it.
clone() {
  local dir=$1
  mkdir -p "$(dirname "$dir")" "$(dirname "$dir")/home" "$(dirname "$dir")/tmp"
  git clone -q --no-hardlinks "$src" "$dir"
  git -C "$dir" -c advice.detachedHead=false checkout -q --detach "$commit"
}

# build NAME DIR UMASK TZ LANG [USER_ID]: make package in DIR; its log is
# NAME.log in the scratch folder.
build() {
  local name=$1 dir=$2 mask=$3 zone=$4 lang=$5 uid=${6:-}
  local top home tmp log=$scratch/$name.log started
  top=$(dirname "$dir")
  home=$top/home
  tmp=$top/tmp
  local run=(env -i PATH="$PATH" HOME="$home" USER="quern-$name" LOGNAME="quern-$name"
             TMPDIR="$tmp" TZ="$zone" LANG="$lang" LC_ALL="$lang" TERM=dumb)
  # The way to the registries, if this machine needs one.
  local v
  for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY npm_config_registry; do
    [ -z "${!v:-}" ] || run+=("$v=${!v}")
  done
  if [ -n "$uid" ]; then
    chown -R "$uid:$uid" "$top"
    run=(setpriv --reuid="$uid" --regid="$uid" --clear-groups "${run[@]}")
  fi
  started=$(date +%s)
  echo "repro-check: build $name in $dir (umask $mask, TZ=$zone, LANG=$lang, user ${uid:-$(id -un)} as quern-$name)"
  if ! (cd "$dir" && umask "$mask" && "${run[@]}" make package JOBS="$jobs") >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    die "build $name failed (its log: $log; KEEP=1 keeps it)"
  fi
  echo "repro-check: build $name took $(( $(date +%s) - started )) s"
}

# Where two files first differ ("byte N, line M"), or that one is shorter.
differ() { cmp "$1" "$2" 2>&1 | head -n 1 | sed 's/^.* differ: //; s/^cmp: //'; }

# The members of two archives that differ (zip, .deb, tar.gz).
explain() {
  local a=$1 b=$2 x=$scratch/explain
  rm -rf "$x" && mkdir -p "$x/a" "$x/b"
  case "$a" in
    *.zip) unzip -q "$a" -d "$x/a"; unzip -q "$b" -d "$x/b"
           cmp <(zipinfo -l "$a" | sed 1d) <(zipinfo -l "$b" | sed 1d) >/dev/null ||
             echo "    the listings differ (zipinfo -l: modes, sizes, packed sizes, times)" ;;
    *.deb) dpkg-deb -x "$a" "$x/a"; dpkg-deb -x "$b" "$x/b"
           cmp <(dpkg-deb -I "$a") <(dpkg-deb -I "$b") >/dev/null || echo "    the control files differ (dpkg-deb -I)"
           cmp <(dpkg-deb -c "$a") <(dpkg-deb -c "$b") >/dev/null || echo "    the members' owners, modes or times differ (dpkg-deb -c)" ;;
    *.tar.gz) tar -xzf "$a" -C "$x/a"; tar -xzf "$b" -C "$x/b" ;;
    *) return 0 ;;
  esac
  local f objdump
  objdump=$(command -v x86_64-w64-mingw32-objdump || true)
  (cd "$x/a" && find . -type f | LC_ALL=C sort) | while read -r f; do
    f=${f#./}
    cmp -s "$x/a/$f" "$x/b/$f" && continue
    echo "    $f differs: $(differ "$x/a/$f" "$x/b/$f")"
    if [[ "$f" == *.exe && -n "$objdump" ]]; then
      echo "      link times: $("$objdump" -p "$x/a/$f" | sed -n 's/^Time\/Date\s*//p'), $("$objdump" -p "$x/b/$f" | sed -n 's/^Time\/Date\s*//p')"
    fi
  done
}

one=$scratch/one/quern
two=$scratch/second/build-area/quern-copy
clone "$one"
clone "$two"
started=$(date +%s)
build one "$one" 022 UTC C.UTF-8
sleep 3
build two "$two" 077 Pacific/Auckland C "$other_uid"

names_one=$(cd "$one/dist" && ls)
names_two=$(cd "$two/dist" && ls)
[ "$names_one" = "$names_two" ] || die "the builds made other files: $(echo $names_one) against $(echo $names_two)"
[ -n "$names_one" ] || die "the builds made no downloads"

echo "repro-check: the downloads of commit $commit (SHA-256, first build then second):"
different=0
for f in $names_one; do
  printf '  %s\n    %s\n    %s\n' "$f" "$(sha256sum <"$one/dist/$f" | cut -d' ' -f1)" "$(sha256sum <"$two/dist/$f" | cut -d' ' -f1)"
  if ! cmp -s "$one/dist/$f" "$two/dist/$f"; then
    echo "    DIFFERENT at $(differ "$one/dist/$f" "$two/dist/$f")"
    explain "$one/dist/$f" "$two/dist/$f"
    different=1
  fi
done
seconds=$(( $(date +%s) - started ))
if [ $different -ne 0 ]; then
  die "the two builds differ (${seconds} s)"
fi
echo "repro-check: the two builds are byte-identical (${seconds} s for both)"
