#!/usr/bin/env bash
# Downloads the Debian source packages pinned in tools/windows/versions into
# the cache's sources folder, through a private apt source list: apt checks
# every file against the archive's signed Sources index, and the system's
# own source lists and package cache are neither used nor changed. Needs the
# network only when a pinned package is missing from the cache; with
# everything present it returns at once.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

have_package() {
  local kind="$1" package="$2"
  if [ "$kind" = orig ]; then
    [ -n "$(orig_file "$package" 2>/dev/null)" ]
  else
    [ -f "$(dsc_file "$package")" ]
  fi
}

missing=()
while read -r kind package version; do
  [ "$kind" = binary ] && continue
  have_package "$kind" "$package" || missing+=("$kind $package $version")
done < <(pinned_packages)

if ((${#missing[@]} == 0)); then
  echo "fetch-deps: all pinned source packages are in $sources_dir"
  exit 0
fi

apt_dir="$cache_dir/apt"
mkdir -p "$apt_dir/lists/partial" "$sources_dir"
# bookworm and its security suite: some pinned versions (jbig2dec) exist only
# in the latter until the next point release.
cat >"$apt_dir/debian-sources.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_options=(
  -o Dir::Etc::SourceList=/dev/null
  -o "Dir::Etc::SourceParts=$apt_dir"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  # The files land in a folder of ours; no need to hand them to the _apt user.
  -o APT::Sandbox::User=root
  -qq
)
mkdir -p "$apt_dir/cache/archives/partial"
apt-get "${apt_options[@]}" update

# Each package is fetched into a fresh folder and moved into the cache only
# when apt has verified all its files, so an interrupted download never
# counts as present.
for entry in "${missing[@]}"; do
  read -r kind package version <<<"$entry"
  echo "fetch-deps: $package $version"
  incoming="$(mktemp -d "$sources_dir/.incoming.XXXXXX")"
  only=()
  [ "$kind" = orig ] && only=(--tar-only)
  if ! (cd "$incoming" && apt-get "${apt_options[@]}" source --download-only "${only[@]}" "$package=$version"); then
    rm -rf "$incoming"
    echo "fetch-deps: could not download $package $version" >&2
    exit 1
  fi
  # The .dsc last: its presence is what marks the package as fetched.
  find "$incoming" -maxdepth 1 -type f ! -name '*.dsc' -exec mv -f -t "$sources_dir" {} +
  find "$incoming" -maxdepth 1 -type f -name '*.dsc' -exec mv -f -t "$sources_dir" {} +
  rmdir "$incoming"
done
echo "fetch-deps: all pinned source packages are in $sources_dir"
