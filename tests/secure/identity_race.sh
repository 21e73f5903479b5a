# Processes that create the identity at the same moment end with one identity and no temporary
# files. Sourced by wine-run.sh --shell with the identity-open program.
prog=$1
set -u
work=$(mktemp -d); cd "$work"
status=0
for round in 1 2 3 4; do
    name=race-$round-$RANDOM
    folder="C:\\$name"
    for i in 1 2 3 4; do "$QV_WINE" "$prog" "$folder" >out.$i 2>err.$i & done
    wait
    ids=$(cat out.* | tr -d '\r' | sed -n 's/^id=\([0-9a-f]*\).*/\1/p' | sort -u)
    created=$(cat out.* | grep -c 'status=2')
    files=$(ls -A "$WINEPREFIX/drive_c/$name" 2>/dev/null | tr '\n' ' ')
    echo "round $round: ids [$ids] created $created files [$files]"
    if [ "$(echo "$ids" | wc -w)" != 1 ] || [ "$created" != 1 ] || [ "$files" != "identity-v2.bin " ]; then
        echo "FAIL"; cat out.* err.*; status=1
    fi
done
exit $status
