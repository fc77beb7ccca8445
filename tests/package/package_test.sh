#!/usr/bin/env bash
# Builds both release packages and uses each as a user would:
#   the Debian package: installed with dpkg -i, checked by lintian, the demo session run from
#     the installed files only (movra-sim and movra-host from /usr/bin, the library they load
#     from the multiarch folder), then purged again;
#   the Windows archive (made from both Windows trees): its checksum checked, unpacked into a
#     fresh folder, its contents compared with the list, and for each width (x86/, x64/) the
#     machine type and version resource of each program read, the DLL's exports checked, and
#     scenarios of the scenario table run under the Wine of that width (a private prefix each)
#     with movra-host.exe and Movra.dll from that folder only.
# The machine is left as it was, also when a step fails: the package is purged, every process
# started here is ended and every temporary folder removed.
#
# Usage: package_test.sh SOURCE_DIR NATIVE_BUILD_DIR WIN32_BUILD_DIR WIN64_BUILD_DIR VERSION
# Needs root (dpkg -i), and lintian, wine (32-bit and 64-bit), Xvfb, unzip, wrestool,
# python3.
set -euo pipefail

source_dir=$1
native_dir=$2
win32_dir=$3
win64_dir=$4
version=$5

package=movra
deb="$native_dir/packages/${package}_${version}_amd64.deb"
zip_name="${package}-${version}-windows"
# Either Windows tree makes the archive of both widths; the 64-bit one does it here.
zip="$win64_dir/packages/$zip_name.zip"
# Each width's folder in the archive, and the Wine prefix its programs run in.
windows_arches=(x86 x64)
declare -A winearch=([x86]=win32 [x64]=win64)
# The lintian warnings this package is known to draw, each for a stated reason (README.md,
# "Releases"); any other warning or an error fails the test.
known_warnings=(maintscript-calls-ldconfig package-name-doesnt-match-sonames)
# Scenarios from the table: homing at the first open, and a first open that makes the
# settings file with its defaults and shows a notice.
wine_scenarios=(open-home-if-necessary-with-wr first-open-without-settings-folder)

step() { echo "== $*"; }
fail() { echo "package test: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
    fail "needs root: it installs the Debian package with dpkg -i and removes it afterwards." \
         "Run the suite as root (as CI does), or leave this test out with ctest -LE package."
fi
for tool in dpkg dpkg-deb lintian unzip sha256sum wrestool wine Xvfb python3; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh as root"
done

installed_here=false
work=$(mktemp -d "${TMPDIR:-/tmp}/movra-package.XXXXXX")
stop_wineservers() {
    local prefix
    for prefix in "$work"/wineprefix-*; do
        [ -d "$prefix" ] || continue
        WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
        WINEPREFIX="$prefix" wineserver -w >/dev/null 2>&1 || true
    done
}
cleanup() {
    local status=$?
    stop_wineservers
    if $installed_here; then
        echo "== removing the package again"
        dpkg --purge "$package" >/dev/null || echo "package test: dpkg --purge $package failed" >&2
    fi
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Never replace what is already on the machine: an installed movra, or a file the package
# would bring.
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
    fail "the package $package is installed on this machine already; this test installs and" \
         "removes its own build and will not replace it (dpkg --purge $package first)"
fi

step "building the Debian package"
cmake --build "$native_dir" --target package
step "building the Windows archive"
for preset in win32 win64; do
    dir=$win32_dir
    [ "$preset" = win64 ] && dir=$win64_dir
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        (cd "$source_dir" && cmake --preset "$preset" >/dev/null)
    fi
done
# The 32-bit programs that go into the archive are this test's.
cmake -DMOVRA_WIN32_DIR="$win32_dir" "$win64_dir" >/dev/null
cmake --build "$win32_dir"
cmake --build "$win64_dir" --target package
for file in "$deb" "$deb.sha256" "$zip" "$zip.sha256"; do
    [ -f "$file" ] || fail "the package build made no $file"
done

# ---- The Debian package -------------------------------------------------------------------

step "Debian package: metadata and contents"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "Package field is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version field is '$(field Version)', not $version"
[ "$(field Architecture)" = amd64 ] || fail "Architecture field is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer field"
[ -n "$(field Section)" ] || fail "no Section field"
# dpkg-shlibdeps found what the programs and the library link against.
# Each field read once, then searched: "dpkg-deb | grep -q" fails now and then under pipefail,
# when grep has its match and leaves before dpkg-deb has written the rest.
depends=$(field Depends)
grep -q "libc6 (>=" <<<"$depends" || fail "Depends lacks libc6: '$depends'"
grep -q "libstdc++6 (>=" <<<"$depends" || fail "Depends lacks libstdc++6: '$depends'"
dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/contents"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
tools=(movra-host movra-sim movra-doctor)
expected_files=(
    "$libdir/libmovra.so.$version" "$libdir/libmovra.so.${version%%.*}"
    /usr/share/doc/movra/copyright /usr/share/doc/movra/changelog.gz
    /usr/share/doc/movra/README.md /usr/share/doc/movra/CHANGELOG.md
    /usr/share/doc/movra/troubleshooting.md /usr/share/doc/movra/python.md
    /usr/share/doc/movra/examples/test_tiling_rehearsal.py
    "/usr/lib/python3/dist-packages/movra-$version.dist-info/METADATA"
    "/usr/lib/python3/dist-packages/movra-$version.dist-info/entry_points.txt")
for tool in "${tools[@]}"; do
    expected_files+=("/usr/bin/$tool" "/usr/share/man/man1/$tool.1.gz")
done
for file in "${expected_files[@]}"; do
    grep -qx "$file" "$work/contents" || fail "the package lacks $file"
done
if grep -E '/(build|tests?)/|_test|fake' "$work/contents"; then
    fail "the package holds build or test files (above)"
fi
description=$(field Description)
for tool in "${tools[@]}"; do
    grep -qw "$tool" <<<"$description" || fail "the package description does not name $tool"
done
grep -q "Python package movra" <<<"$description" ||
    fail "the package description does not name the Python package movra"
# Nothing the package brings may be on the machine yet, or purging it would take that away.
while read -r file; do
    if [ -n "$file" ] && [ ! -d "$file" ] && { [ -e "$file" ] || [ -L "$file" ]; }; then
        fail "$file exists on this machine already; the package would replace it"
    fi
done <"$work/contents"
(cd "$(dirname "$deb")" && sha256sum --check --status "$(basename "$deb").sha256") ||
    fail "the checksum in $deb.sha256 does not match"

step "lintian"
lintian "$deb" 2>&1 | grep -v "running with root privileges" | tee "$work/lintian" || true
unexpected=$(grep -E '^[EW]: ' "$work/lintian" | awk '{ print $3 }' |
    grep -vxF -f <(printf '%s\n' "${known_warnings[@]}") || true)
[ -z "$unexpected" ] || fail "lintian found: $(echo $unexpected)"

step "installing with dpkg -i"
installed_here=true
dpkg -i "$deb"
dpkg-query -W -f='${Status}\n' "$package" | grep -qx "install ok installed" ||
    fail "dpkg does not show $package as installed"
# The ldconfig trigger ran: the loader knows the library by its soname.
# (On a merged-/usr system it lists the folder as /lib/$multiarch.)
libraries=$(ldconfig -p)
grep -Eq "libmovra\.so\.${version%%.*} .*=> (/usr)?/lib/$multiarch/libmovra\.so\.${version%%.*}$" \
    <<<"$libraries" ||
    fail "ldconfig does not list $libdir/libmovra.so.${version%%.*}"
for tool in "${tools[@]}"; do
    said=$(/usr/bin/$tool --version)
    first=${said%%$'\n'*}
    [ "$first" = "$tool $version" ] || fail "/usr/bin/$tool --version says '$first'"
    page=$(zcat "/usr/share/man/man1/$tool.1.gz")
    grep -q "^\.TH ${tool^^} \"1\" .*$version" <<<"$page" ||
        fail "the man page of $tool has no title line for version $version"
    grep -qF -- '\-\-version' <<<"$page" ||
        fail "the man page of $tool does not list --version"
done

step "the demo session from the installed files"
# LD_DEBUG=files names every shared object each process loads, in files of its own.
mkdir "$work/ld-debug"
(cd "$work" && env -u MOVRA_TRACE -u MOVRA_NOTICE_LOG \
    LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld-debug/trace" MOVRA_BUILD_DIR=/usr/bin \
    bash "$source_dir/scripts/run-demo.sh") 2>&1 | tee "$work/demo.out" ||
    fail "the demo session failed"
grep -qx "module $libdir/libmovra.so.${version%%.*}" "$work/demo.out" ||
    fail "movra-host did not name the installed module $libdir/libmovra.so.${version%%.*}"
if grep -E -- '-> 0|no driver' "$work/demo.out"; then
    fail "a call of the demo session failed (above)"
fi
grep -h "dynamically loaded by /usr/bin/movra-host" "$work/ld-debug/"* |
    grep -q "file=$libdir/libmovra.so.${version%%.*} " ||
    fail "movra-host did not load $libdir/libmovra.so.${version%%.*}"
if grep -h "file=" "$work/ld-debug/"* | grep -F -e "$native_dir" -e "$source_dir"; then
    fail "a process of the demo loaded a file from the source or build tree (above)"
fi
grep -qh "needed by /usr/bin/movra-sim " "$work/ld-debug/"* ||
    fail "the demo did not run /usr/bin/movra-sim"

step "the Python package for the system Python"
# /usr/bin/python3 itself (another python3 may come first on PATH), from a folder without the
# source tree, writing byte code as root does (the package's prerm removes it again).
grep -qx /usr/lib/python3/dist-packages/movra/__init__.py "$work/contents" ||
    fail "the package lacks the Python package movra"
python_found=$(cd "$work" && env -u PYTHONPATH -u MOVRA_MODULE -u PYTHONDONTWRITEBYTECODE \
    /usr/bin/python3 -c 'import movra; print(movra.__file__); print(movra.find_module())') ||
    fail 'python3 -c "import movra" failed after dpkg -i'
[ "$python_found" = "/usr/lib/python3/dist-packages/movra/__init__.py
$libdir/libmovra.so.${version%%.*}" ] ||
    fail "python3 imported movra and found its module as: $python_found"
metadata_version=$(cd "$work" && env -u PYTHONPATH /usr/bin/python3 -c \
    'import importlib.metadata as m; print(m.version("movra"))') ||
    fail "importlib.metadata does not know the installed movra"
[ "$metadata_version" = "$version" ] ||
    fail "the installed movra's metadata gives version '$metadata_version', not $version"
# The installed example, as a lab runs its own tests: plain pytest, no conftest.py, no -p;
# the fixture comes through the pytest11 entry point, movra-sim from /usr/bin.
cp -r /usr/share/doc/movra/examples "$work/examples"
(cd "$work" && env -u PYTHONPATH -u MOVRA_MODULE -u MOVRA_SIM -u PYTHONDONTWRITEBYTECODE \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider examples) 2>&1 | tee "$work/pytest.out" ||
    fail "the installed example failed under plain pytest (above)"
grep -q "^1 passed" "$work/pytest.out" || fail "the installed example did not run and pass"

# ---- The Windows archive ------------------------------------------------------------------

step "Windows archive: checksum and contents"
(cd "$(dirname "$zip")" && sha256sum --check "$(basename "$zip").sha256") ||
    fail "the checksum in $zip.sha256 does not match"
grep -q "  $zip_name.zip$" "$zip.sha256" || fail "$zip.sha256 does not name $zip_name.zip"
# Every file, and nothing else (folders are not listed).
unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort >"$work/zip-contents"
cat "$work/zip-contents"
{
    for file in README-Windows.txt LICENSE.txt CHANGELOG.md troubleshooting.md; do
        echo "$zip_name/$file"
    done
    for arch in "${windows_arches[@]}"; do
        for file in Movra.dll movra-host.exe movra-doctor.exe; do
            echo "$zip_name/$arch/$file"
        done
    done
} | LC_ALL=C sort >"$work/zip-expected"
if ! diff -u "$work/zip-expected" "$work/zip-contents"; then
    fail "the archive does not hold the files it should (- missing, + unexpected)"
fi

mkdir "$work/unpacked"
unzip -q "$zip" -d "$work/unpacked"
folder="$work/unpacked/$zip_name"
readme="$folder/README-Windows.txt"
grep -q "$version" "$readme" || fail "README-Windows.txt does not name version $version"
# Notepad-friendly: every line ends in CR LF.
if grep -qv $'\r$' "$readme"; then
    fail "README-Windows.txt has lines without CR LF"
fi
for topic in "Movra: OpenDriver()" "Device Manager" 'Movra Technologies\MetaMorph.ini' \
             DebugView "--observe-dir" 'x86\Movra.dll' 'x64\Movra.dll' '"About"' \
             "Task Manager" '"(32-bit)"' "is a 64-bit" "this host is 32-bit: use the one in the x86"; do
    grep -qF -- "$topic" "$readme" || fail "README-Windows.txt does not tell about $topic"
done

for arch in "${windows_arches[@]}"; do
    programs=("$folder/$arch/Movra.dll" "$folder/$arch/movra-host.exe" "$folder/$arch/movra-doctor.exe")
    step "$arch: machine type and version resources"
    python3 "$source_dir/tests/package/check_windows_files.py" --version "$version" \
        --machine "$arch" "${programs[@]}" || fail "a program in $arch/ is not as released (above)"
    bash "$source_dir/tests/win32/check_exports.sh" "$folder/$arch/Movra.dll" "$arch" ||
        fail "$arch/Movra.dll does not export what the host expects (above)"

    step "$arch: scenarios under ${winearch[$arch]} Wine with the unpacked movra-host.exe and Movra.dll"
    prefix="$work/wineprefix-$arch"
    scenario_args=()
    for name in "${wine_scenarios[@]}"; do scenario_args+=(--scenario "$name"); done
    python3 "$source_dir/tests/support/with_display.py" \
        python3 "$source_dir/tests/scenarios/run_scenarios.py" \
        --platform wine --wine "$(command -v wine)" --winearch "${winearch[$arch]}" \
        --wineprefix "$prefix" --host "$folder/$arch/movra-host.exe" \
        --module "$folder/$arch/Movra.dll" --sim /usr/bin/movra-sim "${scenario_args[@]}" ||
        fail "the scenarios failed with the $arch programs (above)"
    for tool in movra-host movra-doctor; do
        first=$(WINEPREFIX="$prefix" WINEARCH="${winearch[$arch]}" WINEDEBUG=-all \
            wine "$folder/$arch/$tool.exe" --version | tr -d '\r' | head -n 1) || true
        [ "$first" = "$tool $version" ] || fail "$arch/$tool.exe --version says '$first'"
    done
done

# ---- Removing the package -----------------------------------------------------------------

step "removing the package"
stop_wineservers
dpkg --purge "$package"
installed_here=false
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
    fail "dpkg still shows $package after the purge"
fi
while read -r file; do
    if [ -n "$file" ] && [ ! -d "$file" ] && { [ -e "$file" ] || [ -L "$file" ]; }; then
        fail "$file is still there after the purge"
    fi
done <"$work/contents"
libraries=$(ldconfig -p)
grep -q "libmovra.so" <<<"$libraries" && fail "ldconfig still lists libmovra after the purge"
[ ! -e /usr/lib/python3/dist-packages/movra ] ||
    fail "/usr/lib/python3/dist-packages/movra is still there after the purge"
step "both packages work as installed"
