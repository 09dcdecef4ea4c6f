#!/usr/bin/env bash
# Builds every library the Windows program links, as static libraries for x86_64-w64-mingw32, from
# Debian 12's own source packages, into one prefix. The prefix is kept outside the clone, under
# ${KESTRUNE_WINDOWS_CACHE:-$HOME/.cache/kestrune-windows}/<key>, where the key hashes the package
# versions, the compilers and this script: a second run with the same key only prints the prefix.
# Prints the prefix on stdout; progress goes to stderr. KESTRUNE_WINDOWS_JOBS caps make's jobs.
#
# Every file comes through apt from the archive of the machine's deb-src entries, and is checked
# against the SHA-256 that the archive's signed Sources index gives for it. Where the archive lacks a
# listed file (it has answered 404 for the .dsc and .debian.tar of ngtcp2 in bookworm-backports and of
# OpenSSL in bookworm-security while their orig tarballs were there), the orig tarball is built as it
# is, with the Debian patches when the .debian.tar came. Build functions run where set -e does not
# hold, so each step that can fail says so.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/install-windows-tools.sh" >&2

host=x86_64-w64-mingw32
jobs="${KESTRUNE_WINDOWS_JOBS:-$(nproc)}"
cache="${KESTRUNE_WINDOWS_CACHE:-$HOME/.cache/kestrune-windows}"
export CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib" RC="$host-windres"
export STRIP="$host-strip" NM="$host-nm"

# Source packages, in two chains built side by side, each in build order (a package after what it links).
chain_tls=(gmp nettle libtasn1-6 gnutls28 ngtcp2)
chain_rest=(icu openssl fmtlib googletest libvterm)
packages=("${chain_tls[@]}" "${chain_rest[@]}")

log() { echo "build-windows-deps: $*" >&2; }

# The newest version of a source package in the machine's Sources indexes.
newest() {
  local best="" v
  while read -r v; do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best="$v"; fi
  done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ { print $2 }')
  [ -n "$best" ] || { log "no source package $1: is there a deb-src entry for bookworm?"; return 1; }
  echo "$best"
}

declare -A version
for p in "${packages[@]}"; do version[$p]="$(newest "$p")"; done
key="$({
  for p in "${packages[@]}"; do echo "$p=${version[$p]}"; done
  "$CC" --version | head -n 1
  "$CXX" --version | head -n 1
  g++ --version | head -n 1
  cat "$0" "$here/../cmake/toolchain-mingw64.cmake" | sha256sum
} | sha256sum | cut -c1-16)"
prefix="$cache/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work="$cache/work-$key"
mkdir -p "$prefix" "$work/downloads" "$work/logs"
stamps="$prefix/.stamps"
mkdir -p "$stamps"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" PKG_CONFIG="pkg-config --static"
export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" CFLAGS="-O2" CXXFLAGS="-O2"
toolchain="$here/../cmake/toolchain-mingw64.cmake"

# fetch PKG: downloads the source package's files into $work/downloads and checks each one.
fetch() {
  local pkg="$1" ver="${version[$1]}" uris url name size hash
  uris="$(cd "$(mktemp -d "$work/uris.XXXXXX")" && apt-get source --print-uris -qq "$pkg=$ver")"
  # apt-get source checks what it downloads against the index; a missing file fails it, and the
  # loop below decides whether that file is needed.
  (cd "$work/downloads" && apt-get source --download-only -qq "$pkg=$ver" >/dev/null 2>&1) || true
  while read -r url name size hash; do
    local file="$work/downloads/$name"
    if [ ! -f "$file" ]; then
      url="${url//\'/}"
      /usr/lib/apt/apt-helper -qq download-file "$url" "$file" "$hash" >/dev/null 2>&1 || rm -f "$file"
    fi
    if [ ! -f "$file" ]; then
      case "$name" in
        *.orig.tar.* | *.orig-*.tar.*) [[ "$name" == *.asc ]] || { log "$pkg: $name is not in the archive"; return 1; } ;;
      esac
      log "$pkg: the archive lacks $name"
      continue
    fi
    if [ "$(stat -c %s "$file")" != "$size" ] || [ "SHA256:$(sha256sum "$file" | cut -d' ' -f1)" != "$hash" ]; then
      log "$pkg: $name does not match the Sources index ($hash)"
      rm -f "$file"
      return 1
    fi
  done <<<"$uris"
}

# unpack PKG DIR: the source tree with Debian's patches applied.
unpack() {
  local pkg="$1" dir="$2" ver="${version[$1]}" dsc debian orig
  local upstream="${ver#*:}"
  upstream="${upstream%-*}"
  dsc="$work/downloads/${pkg}_${ver#*:}.dsc"
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  if [ -f "$dsc" ]; then
    # The .dsc's own signature needs Debian's keyrings; its hash is already checked against the index.
    dpkg-source --no-copy -x "$dsc" "$dir" >"$work/logs/$pkg.unpack.log" 2>&1 ||
      { cat "$work/logs/$pkg.unpack.log" >&2; return 1; }
    return
  fi
  orig="$(ls "$work/downloads/${pkg}_${upstream}".orig.tar.* | grep -v '\.asc$' | head -n 1)"
  mkdir -p "$dir"
  tar -xf "$orig" -C "$dir" --strip-components=1 || return 1
  debian="$(ls "$work/downloads/${pkg}_${ver#*:}".debian.tar.* 2>/dev/null | head -n 1 || true)"
  if [ -n "$debian" ]; then
    tar -xf "$debian" -C "$dir" || return 1
    if [ -f "$dir/debian/patches/series" ]; then
      grep -v '^[[:space:]]*#' "$dir/debian/patches/series" | while read -r patch _; do
        [ -z "$patch" ] || patch -d "$dir" -p1 -s <"$dir/debian/patches/$patch" || exit 1
      done || return 1
    fi
  fi
}

configure_make() { # SRC_DIR [configure args...]: an autotools package for the target, installed
  local src="$1"
  shift
  (cd "$src" && ./configure --host="$host" --prefix="$prefix" --enable-static --disable-shared "$@" &&
    make -j"$jobs" && make install)
}

cmake_build() { # SRC_DIR [cmake args...]
  local src="$1"
  shift
  cmake -S "$src" -B "$src/build-w64" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$src/build-w64" -j "$jobs"
  cmake --install "$src/build-w64"
}

build_gmp() {
  # Debian's source leaves the manual out, which configure still lists.
  [ -f "$1/doc/Makefile.in" ] || { mkdir -p "$1/doc" && printf '.DEFAULT:\n\t@:\n' >"$1/doc/Makefile.in"; }
  configure_make "$1"
}
build_nettle() { configure_make "$1" --disable-documentation --disable-openssl; }
build_libtasn1-6() { configure_make "$1" --disable-doc; }
build_gnutls28() {
  # Debian's patches add a gnulib module and change configure.ac: regenerate as its rules do.
  (cd "$1" && rm -f $(grep -rl gettext-0.20 m4/) && GTKDOCIZE="echo" autoreconf -fi) || return 1
  # Everything beyond TLS itself is left out: the program needs a TLS 1.3 session for QUIC. Only the
  # library and its gnulib are made; the tools' gnulib, which configure keeps without the tools, is not.
  (cd "$1" && ./configure --host="$host" --prefix="$prefix" --enable-static --disable-shared \
    --with-included-unistring --without-p11-kit --without-idn --without-tpm --without-tpm2 \
    --without-zlib --without-brotli --without-zstd --disable-libdane --disable-doc --disable-manpages \
    --disable-tests --disable-tools --disable-cxx --disable-guile --disable-nls --disable-full-test-suite &&
    make -j"$jobs" -C gl && make -j"$jobs" -C lib && make -C lib install)
}
build_ngtcp2() {
  configure_make "$1" --enable-lib-only --with-gnutls --without-openssl --without-libev --without-libnghttp3 \
    --without-jemalloc
}
build_openssl() {
  (cd "$1" && ./Configure mingw64 no-shared no-tests --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" &&
    make -j"$jobs" build_libs && make install_dev)
}
build_fmtlib() { cmake_build "$1" -DFMT_DOC=OFF -DFMT_TEST=OFF; }
build_googletest() { cmake_build "$1" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON; }
build_libvterm() {
  # Its makefile builds through libtool for the build machine; the library is a handful of C files.
  local src="$1" f
  mkdir -p "$src/obj-w64"
  for f in "$src"/src/*.c; do
    "$CC" $CFLAGS -std=c99 -I"$src/include" -c "$f" -o "$src/obj-w64/$(basename "$f" .c).o" || return 1
  done
  "$AR" rcs "$prefix/lib/libvterm.a" "$src"/obj-w64/*.o
  install -m 644 "$src"/include/vterm.h "$src"/include/vterm_keycodes.h "$prefix/include/"
  printf '%s\n' "prefix=$prefix" 'libdir=${prefix}/lib' 'includedir=${prefix}/include' '' 'Name: vterm' \
    'Description: Abstract VT220/Xterm/ECMA-48 emulation library' "Version: ${version[libvterm]%-*}" \
    'Libs: -L${libdir} -lvterm' 'Cflags: -I${includedir}' >"$prefix/lib/pkgconfig/vterm.pc"
}
build_icu() {
  # The program reads only character properties, East Asian width and case mappings, which ICU's
  # common library carries compiled in: common is built alone, with the stub data library, so no data
  # and no data tools are built. The cross configure still asks for a configured tree of this machine.
  local src="$1/source"
  mkdir -p "$1/host" "$1/w64"
  (cd "$1/host" && env -u AR -u RANLIB -u RC -u STRIP -u NM -u CPPFLAGS -u LDFLAGS -u PKG_CONFIG -u PKG_CONFIG_LIBDIR CC=gcc CXX=g++ \
    "$src/configure" --disable-tests --disable-samples --disable-extras --disable-icuio --disable-layoutex &&
    make config/icucross.mk config/icucross.inc) || return 1
  (cd "$1/w64" && mkdir -p lib && "$src/configure" --host="$host" --prefix="$prefix" --with-cross-build="$1/host" \
    --enable-static --disable-shared --disable-tests --disable-samples --disable-extras --disable-icuio \
    --disable-layoutex --disable-tools --with-data-packaging=static &&
    make -j"$jobs" -C stubdata && make -j"$jobs" -C common && make -C stubdata install && make -C common install)
}

build_chain() {
  local p stamp start
  for p in "$@"; do
    stamp="$stamps/$p=${version[$p]}"
    [ -f "$stamp" ] && continue
    log "$p ${version[$p]}"
    start=$SECONDS
    # Called in a condition, where set -e does not hold: each step says when it fails.
    fetch "$p" || return 1
    unpack "$p" "$work/src/$p" || return 1
    if ! "build_$p" "$work/src/$p" >"$work/logs/$p.log" 2>&1; then
      tail -n 40 "$work/logs/$p.log" >&2
      log "$p failed: $work/logs/$p.log"
      return 1
    fi
    log "$p built in $((SECONDS - start)) s"
    touch "$stamp"
  done
}

start_all=$SECONDS
# Configure scripts run on one core: two chains with half the jobs each keep the cores busy.
jobs=$(((jobs + 1) / 2))
build_chain "${chain_rest[@]}" &
rest=$!
tls_ok=0
build_chain "${chain_tls[@]}" || tls_ok=1
rest_ok=0
wait "$rest" || rest_ok=1
[ "$tls_ok" -eq 0 ] && [ "$rest_ok" -eq 0 ] || exit 1
# libtool archives name the build's own paths, and a static link needs none of them.
find "$prefix/lib" -name '*.la' -delete
rm -rf "$work"
touch "$prefix/.complete"
log "all built in $((SECONDS - start_all)) s: $(du -sh "$prefix" | cut -f1) in $prefix"
echo "$prefix"
