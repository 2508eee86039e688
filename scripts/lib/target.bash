# Sourced by scripts/cross-test and scripts/package: the ARM targets, and
# Debian's own packages for them.
#
# Packages are fetched with a private apt configuration and state, so the
# machine gets no foreign architecture, into build-cross/debs-ARCH, and kept
# there so later runs skip straight to the build. The libraries the project
# builds against are unpacked with dpkg -x into build-cross/sysroot-ARCH,
# which the toolchain files (cmake/toolchain-*.cmake) and qemu -L use.
#
# Expects $root, the top of the repository; sets variables for the script
# that sources it.
# shellcheck disable=SC2034
: "${root:?the sourcing script sets root, the top of the repository}"

# The libraries the project builds and runs its tests against on the target.
target_sysroot_packages=(libmodbus5 libmodbus-dev libjsoncpp25 libjsoncpp-dev
                         libgtest-dev libgmock-dev libsqlite3-dev libsqlite3-0
                         zlib1g-dev zlib1g libssl-dev libssl3 libyaml-cpp-dev libyaml-cpp0.7
                         libcrypt-dev libcrypt1 libsystemd-dev libsystemd0
                         # what libsystemd0 needs, to link against it and to run
                         libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1)

# target_select ARCH: sets deb_arch, triple, toolchain (cmake/toolchain-NAME),
# qemu, and the folders under build-cross/. ARCH is Debian's name (armhf,
# arm64) or the toolchain's (aarch64).
target_select() {
  case "$1" in
    armhf)         deb_arch=armhf triple=arm-linux-gnueabihf toolchain=armhf   qemu=qemu-arm ;;
    arm64|aarch64) deb_arch=arm64 triple=aarch64-linux-gnu   toolchain=aarch64 qemu=qemu-aarch64 ;;
    *) echo "target: no cross toolchain for '$1' (armhf, arm64 or aarch64)" >&2; return 2 ;;
  esac
  cross=$root/build-cross
  sysroot=$cross/sysroot-$deb_arch
  target_debs_dir=$cross/debs-$deb_arch
}

# target_debs PACKAGE...: makes sure build-cross/debs-ARCH holds a .deb of each
# package for the selected architecture, downloading the missing ones.
target_debs() {
  local missing=() p
  mkdir -p "$target_debs_dir"
  for p in "$@"; do
    compgen -G "$target_debs_dir/${p}_*_$deb_arch.deb" >/dev/null || missing+=("$p:$deb_arch")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  echo "== target $deb_arch: fetching ${missing[*]}"
  local apt_dir=$cross/apt-$deb_arch
  mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
  [ -e "$apt_dir/state/status" ] || : >"$apt_dir/state/status"
  # The machine's own sources and keys, but an index, a cache and an
  # installed-package list of our own, for the target architecture only.
  local apt_opts=(-o "APT::Architecture=$deb_arch" -o "APT::Architectures::=$deb_arch"
                  -o "Dir::State=$apt_dir/state" -o "Dir::State::status=$apt_dir/state/status"
                  -o "Dir::Cache=$apt_dir/cache" -o Acquire::Languages=none
                  -o APT::Sandbox::User=root -o Debug::NoLocking=true -q)
  if ! apt-get "${apt_opts[@]}" update; then
    echo "target $deb_arch: apt-get update failed (private state in ${apt_dir#"$root"/})" >&2
    return 1
  fi
  if ! (cd "$target_debs_dir" && apt-get "${apt_opts[@]}" download "${missing[@]}"); then
    echo "target $deb_arch: could not download ${missing[*]}" >&2
    return 1
  fi
}

# target_deb PACKAGE: the path of the newest .deb of the package fetched.
target_deb() {
  local deb
  deb=$(compgen -G "$target_debs_dir/${1}_*_$deb_arch.deb" | sort -V | tail -n1)
  if [ -z "$deb" ]; then
    echo "target $deb_arch: no $1 package in ${target_debs_dir#"$root"/}" >&2
    return 1
  fi
  echo "$deb"
}

# target_sysroot: unpacks the libraries the project builds against into
# build-cross/sysroot-ARCH, unless they are there already.
target_sysroot() {
  local stamp="$sysroot/.packages" want="${target_sysroot_packages[*]}" p deb loader
  [ "$(cat "$stamp" 2>/dev/null)" = "$want" ] && return 0

  target_debs "${target_sysroot_packages[@]}"
  rm -rf "$sysroot"
  mkdir -p "$sysroot"
  for p in "${target_sysroot_packages[@]}"; do
    deb=$(target_deb "$p")
    dpkg -x "$deb" "$sysroot"
  done
  # Some -dev packages link their library by an absolute path (libz.so ->
  # /lib/TRIPLE/libz.so.1.2.13): in the sysroot that would point at the build
  # machine, and the linker would take the static archive instead. Such links
  # are made relative, inside the sysroot.
  local link
  while IFS= read -r link; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$(readlink "$link")")" "$link"
  done < <(find "$sysroot" -type l -lname '/*')
  # Boost headers only, never the rest of the build machine's /usr/include.
  ln -s /usr/include/boost "$sysroot/usr/include/boost"
  # The program loader where the target's binaries ask for it (qemu -L).
  mkdir -p "$sysroot/lib"
  for loader in /usr/"$triple"/lib/ld-linux-*.so.*; do
    ln -s "$loader" "$sysroot/lib/$(basename "$loader")"
  done
  echo "$want" >"$stamp"
  echo "== target $deb_arch: libraries ready in ${sysroot#"$root"/}"
}
