# The realtime records checked by the outside codec (rt_records.py) against the program's own,
# over 127.0.0.1 inside the run's own network namespace. Sourced by wine-run.sh --shell with the
# peer program and the Python driver.
peer=$1; driver=$2
set -u
/usr/bin/python3 "$driver" "$QV_WINE" "$peer"
