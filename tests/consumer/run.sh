#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the installed tree
# the way an outside user meets it, never with LD_LIBRARY_PATH: every library
# carries RUNPATH $ORIGIN and smtp-notify $ORIGIN/<bin to lib>, so the
# installed smtp-notify runs (also after the prefix is moved); the consumer
# is built against the installed CMake package and pkg-config file and runs.
set -euo pipefail
# $3 (optional): the sanitizer flags of the build, which the consumer must
# share to load its instrumented libraries (a ";"-separated CMake list).
# $4 (optional): 1 when the build has smtp-notify.
build=$1; src=$2; flags=${3:-}; flags=${flags//;/ }; tool=${4:-0}
unset LD_LIBRARY_PATH
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "consumer: $*" >&2; exit 1; }
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p'; }

main=$(find "$prefix" -name libsmtp.so.1 -print -quit)
[ -n "$main" ] || fail "libsmtp.so.1 not installed"
libdir=$(dirname "$main")
# Every library of the package, named: a missing one is an install fault.
libs=()
for name in libsmtp libsmtp_logs libsmtp_database libsmtp_smtp_client libsmtp_http libsmtp_oauth; do
  [ -f "$libdir/$name.so.1" ] || fail "$name.so.1 not installed in $libdir"
  libs+=("$libdir/$name.so.1")
done
found=("$libdir"/libsmtp*.so.1)
[ ${#found[@]} -eq ${#libs[@]} ] || fail "expected ${#libs[@]} libraries in $libdir, found ${#found[@]}"
for lib in "${libs[@]}"; do
  rp=$(runpath "$lib")
  [ "$rp" = '$ORIGIN' ] || fail "$(basename "$lib"): RUNPATH '$rp', expected '\$ORIGIN'"
done
echo "libraries RUNPATH ok"

if [ "$tool" = 1 ]; then
  bin=$prefix/bin/smtp-notify
  [ -x "$bin" ] || fail "smtp-notify not installed"
  want="\$ORIGIN/$(realpath --relative-to="$prefix/bin" "$libdir")"
  rp=$(runpath "$bin")
  [ "$rp" = "$want" ] || fail "smtp-notify: RUNPATH '$rp', expected '$want'"
  # Moved elsewhere, the tree still finds its libraries (nothing absolute).
  mv "$prefix" "$work/moved"
  bin=$work/moved/bin/smtp-notify
  "$bin" --help | grep -q '^Usage: smtp-notify' || fail "smtp-notify --help"
  "$bin" --db "$work/notify.db" recipients add ops@example.org --name Ops >/dev/null \
    || fail "smtp-notify recipients add"
  "$bin" --db "$work/notify.db" recipients list | grep -q $'\tops@example.org\tOps$' \
    || fail "smtp-notify recipients list"
  mv "$work/moved" "$prefix"
  echo "installed smtp-notify ok"
fi

toolchain=()
[ -z "${LIBSMTP_CONSUMER_TOOLCHAIN:-}" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$LIBSMTP_CONSUMER_TOOLCHAIN")
cmake -S "$src" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" "${toolchain[@]}" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/build" -j 2 >/dev/null
"$work/build/consumer"
PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs libsmtp | grep -q -- '-lsmtp '
echo "pkg-config ok"
