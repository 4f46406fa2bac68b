#!/usr/bin/env bash
# Cross-builds the agent's third-party libraries for 64-bit Windows as static
# archives, with the MinGW-w64 posix-thread toolchain, from the Debian source
# packages that fetch-deps.sh put in the cache (no network here). The prefix
# is keyed by the versions file, this script and the compiler, so a second
# run with nothing changed returns at once. The build runs in a temporary
# folder beside the prefix and is moved into place only when complete. The
# last line on stdout is the prefix's path.
#
# The prefix serves pkg-config (bin/x86_64-w64-mingw32-pkg-config, which
# always answers for static linking) with the modules mupdf, spng,
# libturbojpeg, libqrencode, libidn2 and libcurl, and CMake's
# find_package(CURL) through lib/cmake/CURL.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

host=x86_64-w64-mingw32
cc="$host-gcc-posix"
cxx="$host-g++-posix"
jobs="$(nproc)"

for tool in "$cc" "$cxx" meson ninja cmake nasm autoreconf libtoolize dpkg-source pkg-config patch flock \
  /usr/libexec/afdko/tx python3; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "build-deps: $tool is missing (run tools/install-deps.sh)" >&2
    exit 1
  }
done

zlib_package=libz-mingw-w64-dev
zlib_wanted="$(pinned_version "$zlib_package")"
zlib_installed="$(dpkg-query -W -f='${Version}' "$zlib_package" 2>/dev/null || true)"
if [ "$zlib_installed" != "$zlib_wanted" ]; then
  echo "build-deps: $zlib_package ${zlib_installed:-is not installed}; tools/windows/versions pins $zlib_wanted" >&2
  exit 1
fi

while read -r kind package version; do
  case "$kind" in
    orig) found="$(orig_file "$package" 2>/dev/null || true)" ;;
    source) found="$(dsc_file "$package")"; [ -f "$found" ] || found= ;;
    *) continue ;;
  esac
  if [ -z "$found" ]; then
    echo "build-deps: $package $version is not in $sources_dir (run tools/windows/fetch-deps.sh)" >&2
    exit 1
  fi
done < <(pinned_packages)

key="$(
  {
    cat "$versions_file" "${BASH_SOURCE[0]}" "$windows_dir/common.sh"
    "$cc" --version | head -n 1
    "$cxx" --version | head -n 1
  } | sha256sum | cut -c1-16
)"
prefix="$cache_dir/$key"
mkdir -p "$cache_dir"

# One build per key at a time; a second caller waits and then finds it done.
exec 9>"$cache_dir/$key.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "build-deps: up to date" >&2
  echo "$prefix"
  exit 0
fi

# What a killed run of this key left behind.
rm -rf "$cache_dir/$key".build.*
work="$(mktemp -d "$cache_dir/$key.build.XXXXXX")"
trap 'rm -rf "$work"' EXIT
stage="$work/prefix"
src="$work/src"
logs="$work/logs"
mkdir -p "$stage/bin" "$stage/lib/pkgconfig" "$src" "$logs"

# pkg-config for the prefix: its own modules and the MinGW sysroot's (zlib),
# never the host's, and always the static link line.
cat >"$stage/bin/$host-pkg-config" <<'EOF'
#!/usr/bin/env bash
# pkg-config for the Windows dependency prefix this file lies in: its own
# modules and the MinGW-w64 sysroot's only, always for static linking.
set -euo pipefail
prefix="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
exec pkg-config --static "$@"
EOF
chmod +x "$stage/bin/$host-pkg-config"
pkg_config="$stage/bin/$host-pkg-config"

cat >"$work/meson-cross.ini" <<EOF
[binaries]
c = '$cc'
cpp = '$cxx'
ar = '$host-ar'
strip = '$host-strip'
windres = '$host-windres'
pkg-config = '$pkg_config'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF

# The same for the CMake builds; the agent's own toolchain file is not used
# here, so that its changes do not rebuild the libraries.
cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH $stage /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

export CC="$cc" CXX="$cxx" AR="$host-ar" RANLIB="$host-ranlib" WINDRES="$host-windres"
export PKG_CONFIG="$pkg_config" CFLAGS="-O2" CXXFLAGS="-O2"
autotools_args=(--host="$host" --prefix="$stage" --disable-shared --enable-static --disable-dependency-tracking)

# Unpacks one pinned package (with Debian's patches) into $src and prints the
# folder. "orig" packages are the upstream tarball alone.
unpack() {
  local package="$1" kind dir
  kind="$(pinned_packages | awk -v p="$package" '$2 == p { print $1 }')"
  dir="$src/$package"
  if [ "$kind" = orig ]; then
    mkdir -p "$dir"
    tar -xf "$(orig_file "$package")" -C "$dir" --strip-components=1
  else
    # Checks the files against the .dsc again; its signature was checked
    # by apt through the Sources index (gpgv's complaint is expected).
    dpkg-source -x "$(dsc_file "$package")" "$dir" >/dev/null
  fi
  printf '%s\n' "$dir"
}

meson_build() {
  local dir="$1"; shift
  meson setup "$dir/build-win" "$dir" --cross-file "$work/meson-cross.ini" --prefix="$stage" --libdir=lib \
    --default-library=static --buildtype=release -Doptimization=2 --wrap-mode=nofallback "$@"
  meson compile -C "$dir/build-win" -j "$jobs"
  meson install -C "$dir/build-win" --no-rebuild
}

cmake_build() {
  local dir="$1"; shift
  cmake -S "$dir" -B "$dir/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_C_FLAGS_RELEASE=-O2 "$@"
  cmake --build "$dir/build-win" -j "$jobs"
  cmake --install "$dir/build-win"
}

build_freetype() {
  local dir; dir="$(unpack freetype)"
  meson_build "$dir" -Dbrotli=disabled -Dbzip2=disabled -Dharfbuzz=disabled -Dpng=disabled \
    -Dtests=disabled -Dzlib=system -Dmmap=disabled
}

build_harfbuzz() {
  local dir; dir="$(unpack harfbuzz)"
  meson_build "$dir" -Dfreetype=enabled -Dglib=disabled -Dgobject=disabled -Dcairo=disabled \
    -Dchafa=disabled -Dicu=disabled -Dgraphite2=disabled -Dgdi=disabled -Ddirectwrite=disabled \
    -Dtests=disabled -Dintrospection=disabled -Ddocs=disabled -Dbenchmark=disabled
}

build_jbig2dec() {
  local dir; dir="$(unpack jbig2dec)"
  # jbig2.h defines inline away when it is not a macro, which turns MinGW's
  # inline C library functions into duplicate definitions.
  (cd "$dir" && CFLAGS="$CFLAGS -Dinline=inline" ./autogen.sh "${autotools_args[@]}" --without-libpng &&
    make -j "$jobs" && make install)
}

build_openjpeg2() {
  local dir; dir="$(unpack openjpeg2)"
  cmake_build "$dir" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_CODEC=OFF \
    -DBUILD_TESTING=OFF -DBUILD_DOC=OFF
  # The archive is static only: its users must not expect a DLL's imports.
  sed -i 's/^Cflags: .*/& -DOPJ_STATIC/' "$stage/lib/pkgconfig/libopenjp2.pc"
}

build_libjpeg_turbo() {
  local dir; dir="$(unpack libjpeg-turbo)"
  # CMAKE_INSTALL_LIBDIR stays at its default (lib): given here it is taken
  # relative to the wrong root.
  cmake_build "$dir" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_SIMD=ON \
    -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
}

build_gumbo() {
  local dir; dir="$(unpack gumbo-parser)"
  (cd "$dir" && autoreconf -fi && ./configure "${autotools_args[@]}" && make -j "$jobs" && make install)
}

build_libspng() {
  local dir; dir="$(unpack libspng)"
  meson_build "$dir" -Dbuild_examples=false -Ddev_build=false
}

build_qrencode() {
  local dir; dir="$(unpack qrencode)"
  (cd "$dir" && ./configure "${autotools_args[@]}" --without-tools && make -j "$jobs" && make install)
}

build_libunistring() {
  local dir; dir="$(unpack libunistring)"
  (cd "$dir" && ./configure "${autotools_args[@]}" && make -j "$jobs" && make install)
}

build_libidn2() {
  local dir; dir="$(unpack libidn2)"
  (cd "$dir" && ./configure "${autotools_args[@]}" --disable-doc --disable-nls --disable-valgrind-tests \
    --with-libunistring-prefix="$stage" && make -j "$jobs" && make install)
}

build_curl() {
  local dir; dir="$(unpack curl)"
  # dpkg-source applies the patches that rename the library for Debian's
  # GnuTLS and NSS flavours; Debian's own rules take them off again for the
  # plain build, and so do we, newest first.
  (cd "$dir" && patch -R -p1 -s <debian/patches/99_nss.patch && patch -R -p1 -s <debian/patches/90_gnutls.patch &&
    autoreconf -fi &&
    ./configure "${autotools_args[@]}" --with-schannel --without-openssl --with-zlib \
      --without-ca-bundle --without-ca-path --disable-pthreads --enable-sspi \
      --enable-http --enable-proxy --disable-ftp --disable-file --disable-ldap --disable-ldaps \
      --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
      --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
      --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-nghttp2 \
      --without-libssh2 --without-librtmp &&
    make -j "$jobs" -C lib && make -C lib install && make -C include install && make install-pkgconfigDATA)
  # find_package(CURL) finds this before CMake's own search, with the static
  # archive's define and the Windows libraries that it needs from pkg-config.
  mkdir -p "$stage/lib/cmake/CURL"
  cat >"$stage/lib/cmake/CURL/CURLConfig.cmake" <<'EOF'
# libcurl of the Windows dependency prefix: a static archive, so its users
# need CURL_STATICLIB and curl's Windows libraries, which pkg-config lists.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VULO_PREFIX_CURL REQUIRED QUIET IMPORTED_TARGET libcurl)
if(NOT TARGET CURL::libcurl)
  add_library(CURL::libcurl INTERFACE IMPORTED)
  target_link_libraries(CURL::libcurl INTERFACE PkgConfig::VULO_PREFIX_CURL)
endif()
set(CURL_VERSION_STRING "${VULO_PREFIX_CURL_VERSION}")
set(CURL_INCLUDE_DIRS "${VULO_PREFIX_CURL_INCLUDE_DIRS}")
set(CURL_LIBRARIES CURL::libcurl)
EOF
  cat >"$stage/lib/cmake/CURL/CURLConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$(upstream_version "$(pinned_version curl)")")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}

build_mupdf() {
  local dir version
  dir="$(unpack mupdf)"
  version="$(upstream_version "$(pinned_version mupdf)")"
  version="${version%%+*}"
  # The +ds source carries no fonts: the Base14 ones are made from
  # fonts-urw-base35 as Debian's replace-fonts.sh does. The other built-in
  # fonts (Noto, SIL, CJK) are left out with TOFU and TOFU_CJK.
  (
    cd "$dir/resources/fonts/urw"
    mkdir -p input
    for f in /usr/share/fonts/type1/urw-base35/*.t1 /usr/share/fonts/type1/urw-base35/*.afm; do
      ln -s "$f" "input/$(basename "$f")"
    done
    mv input/D050000L.afm input/Dingbats.afm
    mv input/D050000L.t1 input/Dingbats.t1
    PATH="$PATH:/usr/libexec/afdko" bash tocff.sh
    # tx names its output after the font (D050000L); MuPDF wants Dingbats.
    mv D050000L.cff Dingbats.cff
  )
  local features="-DFZ_ENABLE_ICC=0 -DFZ_ENABLE_JS=0 -DFZ_ENABLE_XPS=0 -DFZ_ENABLE_SVG=0 -DFZ_ENABLE_CBZ=0
    -DFZ_ENABLE_IMG=0 -DFZ_ENABLE_HTML=0 -DFZ_ENABLE_EPUB=0 -DFZ_ENABLE_OCR_OUTPUT=0
    -DFZ_ENABLE_DOCX_OUTPUT=0 -DFZ_ENABLE_ODT_OUTPUT=0 -DTOFU -DTOFU_CJK"
  # With this OS the Makefile asks pkg-config nothing: each library's flags
  # are given here. harfbuzz and gumbo are compiled in whatever the switches.
  make -C "$dir" -j "$jobs" OS=mingw64-cross build=release \
    CC="$cc" CXX="$cxx" LD="$cc" AR="$host-ar" RANLIB="$host-ranlib" \
    USE_SYSTEM_LIBS=yes USE_SYSTEM_MUJS=yes USE_SYSTEM_LCMS2=yes HAVE_OBJCOPY=no \
    XCFLAGS="$(echo $features)" \
    SYS_FREETYPE_CFLAGS="$($pkg_config --cflags freetype2)" \
    SYS_HARFBUZZ_CFLAGS="$($pkg_config --cflags harfbuzz)" \
    SYS_JBIG2DEC_CFLAGS="$($pkg_config --cflags jbig2dec)" \
    SYS_LIBJPEG_CFLAGS="$($pkg_config --cflags libjpeg)" \
    SYS_OPENJPEG_CFLAGS="$($pkg_config --cflags libopenjp2)" \
    SYS_GUMBO_CFLAGS="$($pkg_config --cflags gumbo)" \
    SYS_ZLIB_CFLAGS="$($pkg_config --cflags zlib)" \
    libs
  cp "$dir/build/mingw64-cross/release/libmupdf.a" "$dir/build/mingw64-cross/release/libmupdf-third.a" "$stage/lib/"
  mkdir -p "$stage/include"
  cp -r "$dir/include/mupdf" "$stage/include/"
  cat >"$stage/lib/pkgconfig/mupdf.pc" <<EOF
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: mupdf
Description: PDF rendering library (PDF only: no JavaScript, ICC, HTML, XPS, EPUB, SVG or images)
Version: $version
Requires.private: freetype2 harfbuzz jbig2dec libopenjp2 libjpeg gumbo zlib
Libs: -L\${libdir} -lmupdf
Libs.private: -lmupdf-third -lm
Cflags: -I\${includedir}
EOF
}

# Runs one build step with its output in a log; on failure the log's end is
# shown and the script stops.
# The build runs as a job of its own so that set -e holds inside it (it
# would not inside an if or a ||).
step() {
  local name="$1" started=$SECONDS
  "build_${name//-/_}" >"$logs/$name.log" 2>&1 &
  if ! wait $!; then
    echo "build-deps: $name failed; the end of its log:" >&2
    tail -n 40 "$logs/$name.log" >&2
    return 1
  fi
  echo "build-deps: $name built in $((SECONDS - started)) s" >&2
}

# Independent libraries build side by side; MuPDF waits for its own.
started=$SECONDS
pids=()
run() { "$@" & pids+=($!); }
freetype_then_harfbuzz() { step freetype && step harfbuzz; }
unistring_then_idn2() { step libunistring && step libidn2; }
run freetype_then_harfbuzz
run step jbig2dec
run step openjpeg2
run step libjpeg-turbo
run step gumbo
run step libspng
run step qrencode
run step curl
run unistring_then_idn2
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
((failed == 0)) || exit 1
step mupdf

# The prefix moves into place: paths that name the build folder now name it.
# Only the libraries are wanted: the tools that some builds add go.
rm -rf "$stage/share/man" "$stage/share/doc" "$stage/share/info"
find "$stage/bin" -name '*.exe' -delete
find "$stage" -name '*.la' -delete
grep -rlI --null -F "$stage" "$stage" | xargs -0 -r sed -i "s|$stage|$prefix|g"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
echo "build-deps: built in $((SECONDS - started)) s" >&2
echo "$prefix"
