# Sourced by the Wine helpers: the project's private Wine prefix and the
# environment that gives code page 936 and no Mono/Gecko installer prompts.
corvane_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${CORVANE_WINEPREFIX:-$corvane_root/build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8

# Fonts that make the window read as it does on Windows. In a fresh prefix the
# GUI font (SimSun) and the link's 微软雅黑 are missing and fall back to
# WenQuanYi Zen Hei, which Wine draws without anti-aliasing at 9-16 px with the
# font's own hinting: the tops of characters such as 查 are cut off and ASCII
# hyphens vanish. WenQuanYi Micro Hei renders them whole. And Debian's Wine
# never reads fonts-wine's folder, so without a copy of Marlett the title-bar
# buttons draw as letters. Bump the version when the recipe changes: existing
# prefixes then take it on their next use.
corvane_font_recipe_version=1
corvane_font_replacements=(SimSun 微软雅黑)
corvane_font_replacement_target="WenQuanYi Micro Hei"
corvane_wine_fonts() {
  cp -f /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/" || return 1
  local face
  for face in "${corvane_font_replacements[@]}"; do
    wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /t REG_SZ \
      /d "$corvane_font_replacement_target" /f >/dev/null 2>&1 || return 1
  done
  wineserver -w
}

# Creates the prefix once and brings its fonts up to date; concurrent first
# runs wait for the one doing it.
corvane_wine_prefix() {
  local ready="$WINEPREFIX/.corvane-ready" fonts="$WINEPREFIX/.corvane-fonts-$corvane_font_recipe_version"
  [ -f "$ready" ] && [ -f "$fonts" ] && return 0
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$ready" ]; then
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w
      touch "$ready"
    fi
    if [ ! -f "$fonts" ]; then
      if corvane_wine_fonts; then
        touch "$fonts"
      else
        echo "wine-env: could not set up the fonts of $WINEPREFIX (is fonts-wine installed?)" >&2
      fi
    fi
  ) 9>"$WINEPREFIX.lock"
}
