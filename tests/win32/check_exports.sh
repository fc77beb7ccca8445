#!/usr/bin/env bash
# Checks the built Movra.dll as the imaging host will see it: a PE module of
# the host's width (x86: PE32, i386; x64: PE32+, x86-64) named Movra.dll that
# exports exactly the eight driver entry points and the two extension entry
# points of movra/sinks.h under their plain C names (cdecl on x86, undecorated;
# x64 has one calling convention, and no decoration), and imports nothing but
# system DLLs (the C++ runtime is linked
# in, so the module runs without the compiler's DLLs).
#
#   check_exports.sh path/to/Movra.dll x86|x64
#
# Uses $OBJDUMP, else x86_64-w64-mingw32-objdump (which reads both widths),
# else i686-w64-mingw32-objdump, else objdump.
set -euo pipefail

fail() {
    echo "check_exports: $dll: $*" >&2
    exit 1
}

usage() {
    echo "usage: check_exports.sh path/to/Movra.dll x86|x64" >&2
    exit 2
}

[[ $# -eq 2 ]] || usage
dll=$1
case $2 in
    x86) format=pei-i386 width="32-bit (x86)" ;;
    x64) format=pei-x86-64 width="64-bit (x64)" ;;
    *) usage ;;
esac
[[ -f $dll ]] || fail "no such file"

objdump=${OBJDUMP:-}
if [[ -z $objdump ]]; then
    for candidate in x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump objdump; do
        if command -v "$candidate" >/dev/null; then
            objdump=$candidate
            break
        fi
    done
fi

headers=$("$objdump" -p "$dll" 2>&1) || fail "$objdump cannot read it: $headers"

grep -q "file format $format\$" <<<"$headers" ||
    fail "not a $width Windows module ($(grep -m1 'file format' <<<"$headers" || echo 'no file format line'))"

# ---- Exports ---------------------------------------------------------------------

expected_exports="CloseDriver
ContinuousGetPosition
ContinuousGetRange
ContinuousGetUsage
ContinuousSetPosition
GetComponentName
GetNumberOfComponents
OpenDriver"
# The extension entry points (include/movra/sinks.h), which the imaging host never calls.
extension_exports="MovraSetNoticeSink
MovraSetTraceSink"
all_exports=$(printf '%s\n%s\n' "$expected_exports" "$extension_exports" | LC_ALL=C sort)
export_count=$(wc -l <<<"$all_exports")

grep -q "^The Export Tables" <<<"$headers" || fail "has no export table"

module_name=$(awk '/^The Export Tables/ { inside = 1 } inside && $1 == "Name" { print $3; exit }' \
    <<<"$headers")
[[ $module_name == "Movra.dll" ]] || fail "export table names the module '$module_name', not Movra.dll"

# Entries of the address table: an entry without a name (export by ordinal
# only) shows here but not among the names.
address_entries=$(awk '/^Export Address Table --/ { inside = 1; next }
                       inside && NF == 0 { exit }
                       inside { count++ }
                       END { print count + 0 }' <<<"$headers")

actual_exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
                      inside && NF == 0 { exit }
                      inside { print $NF }' <<<"$headers" | LC_ALL=C sort)

if [[ $actual_exports != "$all_exports" ]]; then
    missing=$(LC_ALL=C comm -23 <(echo "$all_exports") <(echo "$actual_exports") | xargs)
    extra=$(LC_ALL=C comm -13 <(echo "$all_exports") <(echo "$actual_exports") | xargs)
    fail "wrong exports${missing:+; missing: $missing}${extra:+; unexpected: $extra}"
fi
[[ $address_entries -eq $export_count ]] ||
    fail "exports $address_entries entries, $export_count expected (some are exported by ordinal only)"

# ---- Imports ---------------------------------------------------------------------

imports=$(awk '/DLL Name:/ { print $3 }' <<<"$headers")
[[ -n $imports ]] || fail "imports no DLL at all (expected at least KERNEL32.dll)"

foreign=""
while read -r name; do
    case ${name,,} in
        kernel32.dll | user32.dll | shell32.dll | shlwapi.dll | msvcrt.dll | api-ms-win-crt-*.dll) ;;
        *) foreign+=" $name" ;;
    esac
done <<<"$imports"
[[ -z $foreign ]] || fail "imports DLLs that are not part of Windows:$foreign"

echo "check_exports: $dll: $format, the eight entry points and the two sink setters, system imports only ($(xargs <<<"$imports"))"
