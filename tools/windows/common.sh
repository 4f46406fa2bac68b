# Shared by fetch-deps.sh and build-deps.sh (sourced, not run): where the
# Windows dependency cache lives and how the versions file is read.

windows_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
versions_file="$windows_dir/versions"
# Outside the checkout, so a fresh clone or a cleaned tree keeps it.
cache_dir="${VULO_WINDOWS_DEPS_CACHE:-/var/cache/vulo-windows-deps}"
sources_dir="$cache_dir/sources"

# Prints "kind package version" for every line of the versions file.
pinned_packages() {
  sed -e 's/#.*//' "$versions_file" | awk 'NF >= 3 { print $1, $2, $3 }'
}

# The version pinned for one package; fails if the file does not name it.
pinned_version() {
  local version
  version="$(pinned_packages | awk -v p="$1" '$2 == p { print $3 }')"
  if [ -z "$version" ]; then
    echo "windows deps: $versions_file names no version for $1" >&2
    return 1
  fi
  printf '%s\n' "$version"
}

# Debian version to upstream version: no epoch, no Debian revision.
upstream_version() {
  local v="${1#*:}"
  printf '%s\n' "${v%-*}"
}

# The .dsc file of a pinned source package, by its Debian file name (no epoch).
dsc_file() {
  local version
  version="$(pinned_version "$1")"
  printf '%s/%s_%s.dsc\n' "$sources_dir" "$1" "${version#*:}"
}

# The upstream tarball of a pinned source package (whatever its compression).
orig_file() {
  local version
  version="$(pinned_version "$1")"
  compgen -G "$sources_dir/$1_$(upstream_version "$version").orig.tar.*" | grep -v '\.asc$' | head -n 1
}
