# alsa_home DIR PLAYED: a private HOME in DIR whose .asoundrc gives Wine one ALSA device each way,
# playback into the raw file PLAYED and capture from ALSA's null device (silence; the file
# plugin's capture from a file refuses Wine's read sizes); HOME is exported and the prefix told
# to use ALSA.
alsa_home() {
    mkdir -p "$1"
    cat >"$1/.asoundrc" <<ASOUND
pcm.!default {
    type asym
    playback.pcm "qv_play"
    capture.pcm "qv_record"
}
pcm.qv_play {
    type file
    slave.pcm "null"
    file "$2"
    format "raw"
}
pcm.qv_record {
    type null
}
ASOUND
    export HOME=$1
    "$QV_WINE" reg add 'HKCU\Software\Wine\Drivers' /v Audio /t REG_SZ /d alsa /f >/dev/null 2>&1
}
