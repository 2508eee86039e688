#!/usr/bin/env bash
# Checks that a plug-in library is a guest of any host: it depends on the host
# framework contract and on system libraries, and on nothing else.
#
# - Libraries it needs (NEEDED): the C and C++ runtime, libm, libmodbus and
#   jsoncpp, and a sanitizer runtime in a sanitizer build. Never our host
#   layer: the host is already in the process when the plug-in is loaded.
# - No library search path (RPATH, RUNPATH) at all.
# - Symbols it imports: operations, constructors, destructors, virtual tables
#   and type information of VDeviceInterface, ZKMVDevice, ZKMSocketDevice and
#   ZKMController; get_ttime; and symbols of the libraries above (versioned
#   C and C++ runtime symbols, modbus_*, Json::*, and in a sanitizer build
#   what the sanitizer runtime defines, its interceptors included).
# - Symbols it exports: get_providers, nothing else; no unique symbols, which
#   would keep dlclose from unloading it.
#
# readelf reads any ELF file, so this checks a cross build as well.
# Usage: check_plugin_symbols.sh PLUGIN [COMPILER]
#   COMPILER (default c++) locates a sanitizer runtime the plug-in needs.
set -euo pipefail
plugin=${1:?usage: check_plugin_symbols.sh PLUGIN [COMPILER]}
compiler=${2:-c++}
failures=0
problem() {
  echo "$plugin: $*" >&2
  failures=$((failures + 1))
}

[ -f "$plugin" ] || { echo "$plugin: no such file" >&2; exit 1; }

# --- libraries and search paths ---------------------------------------------
dynamic=$(readelf -dW "$plugin")
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
while read -r lib; do
  [ -z "$lib" ] && continue
  case "$lib" in
    libc.so.* | libm.so.* | libstdc++.so.* | libgcc_s.so.* | ld-linux*.so.*) ;;
    libmodbus.so.* | libjsoncpp.so.*) ;;
    libasan.so.* | libubsan.so.* | libtsan.so.*) ;;
    *) problem "needs $lib, which is neither a system library nor one of libmodbus and jsoncpp" ;;
  esac
done <<<"$needed"
while read -r line; do
  [ -n "$line" ] && problem "carries a library search path: ${line#*: }"
done < <(grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic" || true)

# A sanitizer runtime defines its interceptors (memcpy, operator new, ...)
# without a version; those the plug-in may take from it.
sanitizer_symbols=""
while read -r lib; do
  case "$lib" in
    libasan.so.* | libubsan.so.* | libtsan.so.*)
      runtime=$("$compiler" -print-file-name="$lib")
      [ -f "$runtime" ] || { problem "needs $lib, which $compiler cannot locate"; continue; }
      sanitizer_symbols+=$(readelf --dyn-syms -W "$runtime" |
        awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }')
      sanitizer_symbols+=$'\n' ;;
  esac
done <<<"$needed"

# --- symbols ----------------------------------------------------------------
# readelf --dyn-syms: Num: Value Size Type Bind Vis Ndx Name [(version index)]
symbols=$(readelf --dyn-syms -W "$plugin" | awk '$1 ~ /^[0-9]+:$/ && $8 != "" { print $5, $7, $8 }')

contract_class='(VDeviceInterface|ZKMVDevice|ZKMSocketDevice|ZKMController)'
exports=()
while read -r bind ndx name; do
  [ -z "$name" ] && continue
  if [ "$bind" = "UNIQUE" ]; then
    problem "has the unique symbol $name, which keeps dlclose from unloading it"
  fi
  if [ "$ndx" != "UND" ]; then
    # Local entries (section symbols some targets keep) are not exports.
    [ "$bind" != "LOCAL" ] && exports+=("$name")
    continue
  fi
  base=${name%%@*}
  version=""
  [ "$base" != "$name" ] && version=${name##*@}
  if [ -n "$version" ]; then
    case "$version" in
      GLIBC_* | GLIBCXX_* | CXXABI_* | GCC_*) continue ;;
      *) problem "imports $name, versioned $version, from no library the plug-in may use"; continue ;;
    esac
  fi
  demangled=$(c++filt "$base")
  # What a virtual table or type information belongs to.
  subject=$demangled
  for prefix in "vtable for " "typeinfo for " "typeinfo name for " "VTT for " \
                "construction vtable for "; do
    subject=${subject#"$prefix"}
  done
  if [[ "$subject" =~ ^${contract_class}(::|$) ]] || [[ "$demangled" == get_ttime\(* ]]; then
    continue
  fi
  if [ -n "$sanitizer_symbols" ] && grep -qxF "$base" <<<"$sanitizer_symbols"; then
    continue
  fi
  case "$subject" in
    modbus_*) grep -q '^libmodbus\.so\.' <<<"$needed" && continue ;;
    Json::*) grep -q '^libjsoncpp\.so\.' <<<"$needed" && continue ;;
    __gmon_start__ | _ITM_deregisterTMCloneTable | _ITM_registerTMCloneTable)
      [ "$bind" = "WEAK" ] && continue ;;
  esac
  problem "imports $demangled ($base), which is outside the host framework contract and the system libraries"
done <<<"$symbols"

if [ "${#exports[@]}" -ne 1 ] || [ "${exports[0]}" != "get_providers" ]; then
  [ "${#exports[@]}" -eq 0 ] && problem "does not export get_providers"
  for name in "${exports[@]}"; do
    [ "$name" = "get_providers" ] && continue
    problem "exports $(c++filt "$name") ($name); get_providers is to be its only export"
  done
fi
# Unique binding in the full symbol table as well, where there is one.
while read -r name; do
  [ -n "$name" ] && problem "has the unique symbol $(c++filt "$name") in its symbol table"
done < <(readelf -sW "$plugin" | awk '$5 == "UNIQUE" { print $8 }' | sort -u)

if [ "$failures" -ne 0 ]; then
  echo "$plugin: $failures problem(s): not a guest of any host" >&2
  exit 1
fi
echo "$plugin: needs $(tr '\n' ' ' <<<"$needed"); exports get_providers only; imports only the host contract and system symbols"
