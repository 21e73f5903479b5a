# The Run value as Wine's own reg.exe sees it, for a program whose path holds spaces.
# Sourced by wine-run.sh --shell with the tool as $1.
tool=$1
set -u
cd "$(mktemp -d)"
dir="$WINEPREFIX/drive_c/Program Files/Quorvesti Autostart Test"
mkdir -p "$dir" && cp "$tool" "$dir/autostart tool.exe" || { echo "FAIL: cannot place the tool"; exit 1; }
win='C:\Program Files\Quorvesti Autostart Test\autostart tool.exe'
run='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
want="\"$win\" --startup"

"$QV_WINE" "$win" enable || { echo "FAIL: enable gave $?"; cat diagnostics-xp.log 2>/dev/null; exit 1; }
"$QV_WINE" "$win" enable || { echo "FAIL: second enable gave $?"; exit 1; }
listing=$("$QV_WINE" reg query "$run" | tr -d '\r')
values=$(printf '%s\n' "$listing" | grep -c '^ *Quorvesti  *REG_SZ')
[ "$values" = 1 ] || { echo "FAIL: $values Quorvesti values"; printf '%s\n' "$listing"; exit 1; }
data=$(printf '%s\n' "$listing" | sed -n 's/^ *Quorvesti  *REG_SZ  *//p')
[ "$data" = "$want" ] || { echo "FAIL: data [$data], want [$want]"; exit 1; }

"$QV_WINE" "$win" disable || { echo "FAIL: disable gave $?"; exit 1; }
if "$QV_WINE" reg query "$run" /v Quorvesti >/dev/null 2>&1; then echo "FAIL: value still there"; exit 1; fi
"$QV_WINE" "$win" disable || { echo "FAIL: disable of a missing value gave $?"; exit 1; }
[ ! -e diagnostics-xp.log ] || { echo "FAIL: failures logged"; cat diagnostics-xp.log; exit 1; }
echo "run key: one quoted value with --startup, removed again"
