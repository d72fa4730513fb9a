#!/usr/bin/env bash
# Builds the Windows installer and zip of a mingw build with CPack, checks the zip's files,
# then under Wine installs silently (/S) into a folder of the prefix, runs the installed
# canaltool, and uninstalls silently, checking that every file, the Start Menu folder and the
# registry entries are gone.
# Usage: windows_installer_test.sh BUILD_DIR CPACK WINE VERSION   (WINEPREFIX set by CTest)
set -euo pipefail
build=$1 cpack=$2 wine=$3 version=$4
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
step() { printf '== %s\n' "$*"; }

step "cpack"
packages=$build/packages
rm -f "$packages"/canalusb-*-win64.*
(cd "$build" && "$cpack" -G "NSIS;ZIP" >"$build/cpack-windows.log")
installer=$packages/canalusb-$version-win64.exe
zip=$packages/canalusb-$version-win64.zip
[ -f "$installer" ] && [ -f "$zip" ] || fail "cpack made no installer or zip for $version"

files=(bin/canalusb.dll bin/canalusb-sim.dll bin/canalusb-list.dll bin/canaltool.exe
       include/canalusb/canal.h include/canalusb/version.h lib/libcanalusb.dll.a
       lib/libcanalusb-sim.dll.a lib/cmake/canalusb/canalusbConfig.cmake)
listing=$(unzip -Z1 "$zip")
for f in "${files[@]}"; do
  grep -qx "canalusb-$version-win64/$f" <<<"$listing" || fail "the zip lacks $f"
done

step "silent install"
dir_win='C:\canalusb-installer-test'
dir=$WINEPREFIX/drive_c/canalusb-installer-test
rm -rf "$dir"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\canalusb'
# What an interrupted run left behind would make the installer try to uninstall it first.
"$wine" reg delete "$key" /f >/dev/null 2>&1 || true
# A Wireshark as its installer registers it: the offer to put canaltool into its extcap folder
# is a question, which a silent install answers no.
wireshark_key='HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\Wireshark.exe'
wireshark=$WINEPREFIX/drive_c/canalusb-test-wireshark
mkdir -p "$wireshark/extcap"
"$wine" reg add "$wireshark_key" /ve /d 'C:\canalusb-test-wireshark\Wireshark.exe' /f >/dev/null 2>&1
"$wine" "$installer" /S "/D=$dir_win" </dev/null >/dev/null 2>&1 || fail "the installer failed"
[ -z "$(ls -A "$wireshark/extcap")" ] || fail "a silent install put $(ls "$wireshark/extcap") into Wireshark's extcap folder"
"$wine" reg delete "$wireshark_key" /f >/dev/null 2>&1 || true
rm -rf "$wireshark"
for f in "${files[@]}" Uninstall.exe; do
  [ -f "$dir/$f" ] || fail "the installer did not put $f in place"
done
"$wine" reg query "$key" /v UninstallString 2>/dev/null | grep -q 'Uninstall.exe' ||
  fail "no uninstaller registered under $key"
"$wine" reg query "$key" /v DisplayVersion 2>/dev/null | grep -q "$version" ||
  fail "the uninstall entry does not carry version $version"
# The install folder's own entry and the Start Menu folder with the uninstaller's shortcut.
install_key='HKLM\Software\canalusb developers\canalusb'
"$wine" reg query "$install_key" 2>/dev/null | grep -qi 'canalusb-installer-test' ||
  fail "the install folder is not recorded under $install_key"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/canalusb $version"
[ -f "$menu/Uninstall.lnk" ] || fail "no Start Menu folder with the uninstaller's shortcut"
# PATH is changed only when asked on the options page, which a silent install skips.
if "$wine" reg query 'HKCU\Environment' /v PATH 2>/dev/null | grep -qi 'canalusb-installer-test'; then
  fail "a silent install changed PATH"
fi

step "canaltool.exe demo from the install folder"
(cd "$dir/bin" && CANALUSB_SIM="SIM00001:1,SIM00002:2" "$wine" canaltool.exe demo --seconds 1 \
  </dev/null >"$build/installed-demo.log" 2>&1) || { cat "$build/installed-demo.log"; fail "demo"; }
grep -q "SIM00001 sent" "$build/installed-demo.log" || fail "the demo printed no statistics"

step "silent uninstall"
# The uninstaller copies itself away and returns at once: wait for the folder to go.
"$wine" "$dir/Uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the uninstaller failed"
for _ in $(seq 60); do
  [ -e "$dir" ] || break
  sleep 0.5
done
[ ! -e "$dir" ] || fail "the uninstaller left $(cd "$dir" && find . -type f)"
if "$wine" reg query "$key" >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi
if "$wine" reg query "$install_key" >/dev/null 2>&1; then fail "$install_key is still there"; fi
vendor_key='HKLM\Software\canalusb developers'
if "$wine" reg query "$vendor_key" >/dev/null 2>&1; then fail "$vendor_key is still there"; fi
[ ! -e "$menu" ] || fail "the Start Menu folder is still there"
echo "installer checks passed"
