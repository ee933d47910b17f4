#!/usr/bin/env bash
# check_resources.sh EXE VERSION: the program carries its icon group, its
# version information with the project's version, and a manifest asking for
# the visual-style controls, no elevation, system DPI awareness and
# Windows 10 and 11; Fenn.ico lies beside it.
set -euo pipefail
exe=$1 version=$2
status=0
resources=$(wrestool -l "$exe")
for kind in "type=group_icon" "type=version" "--type=24 --name=1"; do
  grep -q -- "$kind" <<< "$resources" || { echo "no $kind resource in $exe:"; echo "$resources"; status=1; }
done
# The version block's strings are UTF-16: look for them with the NULs gone.
info=$(wrestool -x --raw --type=version "$exe" | tr -d '\0')
for text in "ProductName" "Fenn Companion" "FileVersion" "$version"; do
  grep -qF -- "$text" <<< "$info" || { echo "the version information lacks \"$text\""; status=1; }
done
manifest=$(wrestool -x --raw --type=24 --name=1 "$exe")
for text in 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' 'level="asInvoker"' \
            '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>' \
            '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'; do
  grep -qF -- "$text" <<< "$manifest" || { echo "the manifest lacks $text"; status=1; }
done
[ -f "$(dirname "$exe")/Fenn.ico" ] || { echo "no Fenn.ico beside $exe"; status=1; }
exit $status
