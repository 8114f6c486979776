#!/usr/bin/env bash
# Lays out the installed form of the Windows app in DIST: Tevano.exe with the engine, the
# plug-ins and the DLLs they need (found by following their imports into the cross SDK), the MP3
# player's decoder and resampler DLLs with their licence notices in licenses/, Qt's platform, TLS
# and media plug-ins, the QML modules the screens import, qt.conf, and the app library in data/.
#   tools/windows/deploy.sh BIN SDK DIST OBJDUMP
set -euo pipefail
bin=$1 sdk=$2 dist=$3 objdump=$4
qt=$sdk/prefix

rm -rf "$dist.partial"
mkdir -p "$dist.partial/data" "$dist.partial/plugins" "$dist.partial/qml"
out=$dist.partial

cp "$bin/Tevano.exe" "$bin/tevano_engine.dll" "$bin/audio_player_plugin.dll" \
   "$bin/url_launcher_plugin.dll" "$bin/libgcc_s_seh-1.dll" "$bin/libstdc++-6.dll" \
   "$bin/libwinpthread-1.dll" "$out/"
cp "$bin/data/app.so" "$out/data/"

# The engine's asset folder: the screens are compiled into the app library, so it stays empty.
mkdir -p "$out/data/app_assets"

# The MP3 player's decoder (libmpg123) and resampler (libsoxr), both LGPL-2.1: shipped as the
# SDK built them, beside Tevano.exe. The engine loads data\app.so by its full path with the
# default search order, which looks in the program's folder first, as for the Qt DLLs. Their
# notices go along; libsoxr's points to the LGPL's text, which Debian's base-files carries.
lgpl_dlls=(libmpg123-0.dll libsoxr.dll)
for dll in "${lgpl_dlls[@]}"; do cp "$qt/bin/$dll" "$out/"; done
mkdir -p "$out/licenses"
cp -r "$qt/share/doc/mpg123" "$qt/share/doc/libsoxr" "$out/licenses/"
cp /usr/share/common-licenses/LGPL-2.1 "$out/licenses/libsoxr/COPYING.LGPL-2.1"

# Windows platform, Schannel TLS (no OpenSSL at run time), media through Media Foundation,
# the image formats of the icon and the screens.
for plugin in platforms/qwindows.dll tls/qschannelbackend.dll tls/qcertonlybackend.dll \
              multimedia/windowsmediaplugin.dll imageformats/qico.dll; do
  mkdir -p "$out/plugins/$(dirname "$plugin")"
  cp "$qt/plugins/$plugin" "$out/plugins/$plugin"
done

# What the screens import: QtQuick, its Controls with the Material and Basic styles, Layouts,
# Window, Templates, and QtQml with its models and worker script.
copy_qml() { mkdir -p "$out/qml/$(dirname "$1")"; cp -r "$qt/qml/$1" "$out/qml/$1"; }
copy_qml QtQml
mkdir -p "$out/qml/QtQuick/Controls"
cp "$qt/qml/QtQuick/qmldir" "$qt/qml/QtQuick/qtquick2plugin.dll" "$qt/qml/QtQuick/plugins.qmltypes" \
   "$out/qml/QtQuick/"
for module in QtQuick/Layouts QtQuick/Window QtQuick/Templates QtQuick/Controls/Material \
              QtQuick/Controls/Basic QtQuick/Controls/impl; do
  copy_qml "$module"
done
cp "$qt/qml/QtQuick/Controls/qmldir" "$qt/qml/QtQuick/Controls/qtquickcontrols2plugin.dll" \
   "$qt/qml/QtQuick/Controls/plugins.qmltypes" "$out/qml/QtQuick/Controls/"
# No debug symbols or build-time type files at run time.
find "$out/qml" \( -name '*.qmltypes' -o -name '*.pdb' \) -delete

cat > "$out/qt.conf" <<'CONF'
[Paths]
Prefix = .
Plugins = plugins
Qml2Imports = qml
CONF

# Every DLL that a deployed module imports and the SDK holds, until nothing new turns up.
declare -A seen=()
queue=()
while IFS= read -r -d '' module; do queue+=("$module"); done \
  < <(find "$out" \( -iname '*.dll' -o -iname '*.exe' -o -name 'app.so' \) -print0)
while ((${#queue[@]})); do
  module=${queue[0]}
  queue=("${queue[@]:1}")
  while read -r name; do
    key=${name,,}
    [ -n "${seen[$key]:-}" ] && continue
    seen[$key]=1
    [ -e "$out/$name" ] && continue
    for dir in "$qt/bin" "$sdk/prefix-grpc/bin"; do
      if [ -e "$dir/$name" ]; then
        cp "$dir/$name" "$out/$name"
        queue+=("$out/$name")
        break
      fi
    done
  done < <("$objdump" -p "$module" | sed -n 's/^\s*DLL Name: //p')
done

# Symbols are for the build folder; the installed files go without them. The LGPL DLLs come
# stripped already and stay byte for byte as built.
strip=${objdump%objdump}strip
keep=()
for dll in "${lgpl_dlls[@]}"; do keep+=(! -name "$dll"); done
find "$out" \( -iname '*.dll' -o -iname '*.exe' -o -name 'app.so' \) "${keep[@]}" \
  -exec "$strip" --strip-unneeded {} +

rm -rf "$dist"
mv "$out" "$dist"
echo "deploy: $(find "$dist" -type f | wc -l) files, $(du -sh "$dist" | cut -f1) in $dist"
