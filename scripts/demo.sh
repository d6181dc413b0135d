#!/usr/bin/env bash
# The main job: builds what it runs, starts the portal emulator with a small
# sample drive, and runs Fendo's daemon for the emulator's user "demo" into a
# local folder, showing what arrives on both sides: the portal's changes in
# the folder, the folder's changes on the portal. Ctrl-C stops both.
#
# Everything runs in a home of its own under the build folder (settings,
# account files, the files database, logs): nothing of the real user's
# configuration is read or changed.
#   BUILD_DIR  build folder (default: build)
#   DEMO_DIR   the demo's home and folders (default: <build>/demo), emptied first
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
# Only what the demo runs: Fendo (with the drive's library beside it), the
# emulator, and the file-manager extension with its two host programs.
# scripts/setup.sh or scripts/test.sh build the rest.
BUILD_TARGETS="Fendo zv_portal ZelvanShellExt zv_explorer zv_regsvr32" scripts/setup.sh

BUILD="${BUILD_DIR:-build}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
DEMO="${DEMO_DIR:-$BUILD/demo}"
FENDO="$BUILD/win/disk/Fendo"
PORTAL="$BUILD/tools/portal/zv_portal"
LOGIN=demo
PASSWORD=demo

# A fresh demo each run; only a folder this script made is emptied.
if [ -e "$DEMO" ]; then
  if [ ! -e "$DEMO/.zv_demo" ]; then
    echo "demo: $DEMO exists and is not a demo folder; set DEMO_DIR" >&2
    exit 1
  fi
  rm -rf "$DEMO"
fi
mkdir -p "$DEMO/home" "$DEMO/tmp"
touch "$DEMO/.zv_demo"
export HOME="$DEMO/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export TMPDIR="$DEMO/tmp"
export PREFFERED_LANG=en

# The drive: the committed sample tree and one larger file made here.
cp -r tools/portal/sample "$DEMO/seed"
head -c $((3 * 1024 * 1024)) /dev/urandom > "$DEMO/seed/Photos/holiday video.bin"

FENDO_PID="" PORTAL_PID=""
stop_all() {
  local rc=$1
  trap - INT TERM EXIT
  echo
  if [ -n "$FENDO_PID" ] && kill -0 "$FENDO_PID" 2>/dev/null; then
    echo "demo: stopping Fendo (orderly stop, see $DEMO/fendo.log)"
    kill -TERM "$FENDO_PID" 2>/dev/null || true
    wait "$FENDO_PID" 2>/dev/null || true
  fi
  if [ -n "$PORTAL_PID" ] && kill -0 "$PORTAL_PID" 2>/dev/null; then
    echo "demo: stopping the portal emulator"
    kill -TERM "$PORTAL_PID" 2>/dev/null || true
    wait "$PORTAL_PID" 2>/dev/null || true
  fi
  echo "demo: stopped. The folder stays in $DEMO/Drive"
  exit "$rc"
}
trap 'stop_all 0' INT TERM
trap 'stop_all $?' EXIT

# Both programs run in sessions of their own, so Ctrl-C reaches only this
# script, which stops each of them once.
setsid "$PORTAL" --listen 127.0.0.1:0 --state "$DEMO/portal" --seed "$DEMO/seed" \
  --user "$LOGIN:$PASSWORD" >"$DEMO/portal.out" 2>"$DEMO/portal.err" &
PORTAL_PID=$!
PORT=""
for _ in $(seq 200); do
  PORT=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$DEMO/portal.out" 2>/dev/null || true)
  [ -n "$PORT" ] && break
  kill -0 "$PORTAL_PID" 2>/dev/null || { cat "$DEMO/portal.err" >&2; exit 1; }
  sleep 0.05
done
[ -n "$PORT" ] || { echo "demo: the emulator did not start" >&2; exit 1; }
SERVER="127.0.0.1:$PORT"
EMU="http://$SERVER"

# The emulator speaks plain HTTP: Fendo is given the server with its scheme
# and keeps "http" in the account's "/.proto" file.
ACCOUNT_DIR="$XDG_CONFIG_HOME/Zelvan/Desktop/3.0/$LOGIN@127.0.0.1"
mkdir -p -m 700 "$XDG_CONFIG_HOME/Zelvan" "$XDG_CONFIG_HOME/Zelvan/Desktop" \
  "$XDG_CONFIG_HOME/Zelvan/Desktop/3.0" "$ACCOUNT_DIR"
FOLDER="$DEMO/Drive"
mkdir -p "$FOLDER"
DB="$ACCOUNT_DIR/files.mdb.db3"

# What the desktop application leaves for the file-manager extension (the
# tab list and the account's folder); the extension is registered in the
# demo's registry store.
echo "http://$SERVER/?login=$LOGIN" >"$XDG_CONFIG_HOME/Zelvan/Desktop/3.0/tabs.txt"
echo "$FOLDER" >"$ACCOUNT_DIR/.sync"
"$BUILD/tools/shellhost/regsvr32.exe" /s "$BUILD/win/shell/ZelvanShellExt.so" >/dev/null

# Each log line goes to standard output and again to standard error: one
# copy is kept.
setsid "$FENDO" "$EMU" "$LOGIN" "$PASSWORD" syncd "$FOLDER" >"$DEMO/fendo.log" 2>/dev/null &
FENDO_PID=$!

cat <<EOF

  Portal emulator   $EMU  (user $LOGIN, password $PASSWORD; log $DEMO/portal.err)
  Fendo             $FENDO $EMU $LOGIN $PASSWORD syncd $FOLDER
                    (log $DEMO/fendo.log)
  Synchronised folder  $FOLDER

  Change the drive on the portal's side from another terminal, e.g.:
    curl -s --data-binary 'Hello from the portal' '$EMU/_emu/put?path=/Documents/hello.txt'
    curl -s --data-binary 'Second version' '$EMU/_emu/put?path=/README.txt'
    curl -s -d '' '$EMU/_emu/rename?from=/Projects/empty.txt&to=/Projects/still%20empty.txt'
    curl -s -d '' '$EMU/_emu/delete?path=/Photos/Caf%C3%A9%20menu.txt'
    curl -s '$EMU/_emu/tree'          (the drive as the portal holds it)
  Every few seconds this script tells Fendo to pull, as the desktop
  application does when the portal announces a change.

  Change the folder, and Fendo carries it to the portal within seconds
  ([portal] lines below):
    echo 'Made here' > '$FOLDER/Documents/made here.txt'
    echo 'A second line' >> '$FOLDER/Documents/made here.txt'
    mkdir -p '$FOLDER/New folder' && cp /etc/hostname '$FOLDER/New folder/'
    rm -r '$FOLDER/Photos/Отпуск'

  The file-manager extension's overlay for each item of the folder:
    env HOME=$HOME XDG_CONFIG_HOME=$XDG_CONFIG_HOME XDG_CACHE_HOME=$XDG_CACHE_HOME TMPDIR=$TMPDIR \\
      $BUILD/tools/shellhost/explorer.exe $FOLDER/*

  Ctrl-C stops Fendo and the emulator.

EOF

# The endpoint port Fendo published for one of its tasks (below 100: none).
endpoint_port() {
  "$FENDO" "$SERVER" "$LOGIN" "$PASSWORD" ipc_list 2>/dev/null |
    sed -n "s/.*fdneo_$1 port=\([0-9]*\).*/\1/p" | head -1
}

# Fendo takes a datagram only from a socket of the same user that is still
# open when the datagram is read: the pull word goes through one socket
# kept open for the demo's life (reopened when the port changes).
pull_fd=""
pull_fd_port=""
send_pull() {
  if [ "$1" != "$pull_fd_port" ]; then
    [ -n "$pull_fd" ] && exec {pull_fd}>&-
    exec {pull_fd}>"/dev/udp/127.0.0.1/$1" || return 0
    pull_fd_port="$1"
  fi
  printf 'pull %s' "$2" >&"$pull_fd" 2>/dev/null || true
}

declare -A RECORDS=() FILES=() PORTAL=()
portal_seeded=""
started=$(date +%s)
last_pull=$started
while kill -0 "$FENDO_PID" 2>/dev/null; do
  # Records of the files database: what the pull learnt of the drive.
  if [ -f "$DB" ]; then
    declare -A now=()
    while IFS= read -r path; do
      [ -n "$path" ] || continue
      now["$path"]=1
      [ -n "${RECORDS[$path]:-}" ] || echo "  [record] $path"
    done < <(sqlite3 -readonly "$DB" "SELECT pathname FROM files ORDER BY pathname" 2>/dev/null || true)
    for path in "${!RECORDS[@]}"; do
      [ -n "${now[$path]:-}" ] || echo "  [record] gone: $path"
    done
    RECORDS=()
    for path in "${!now[@]}"; do RECORDS["$path"]=1; done
    unset now
  fi
  # Files of the synchronised folder: what the down-sync put in place.
  declare -A seen=()
  while IFS=$'\t' read -r path kind size stamp; do
    [ -n "$path" ] || continue
    # A folder's own time changes with every entry: only files show changes.
    [ "$kind" = d ] && size=folder stamp=0
    seen["$path"]="$size $stamp"
    old="${FILES[$path]:-}"
    if [ -z "$old" ]; then
      if [ "$kind" = d ]; then echo "  [folder] /$path/"; else echo "  [folder] /$path  ($size bytes)"; fi
    elif [ "$old" != "$size $stamp" ]; then
      echo "  [folder] changed: /$path  ($size bytes)"
    fi
  done < <(find "$FOLDER" -mindepth 1 -printf '%P\t%y\t%s\t%T@\n' 2>/dev/null | sort)
  for path in "${!FILES[@]}"; do
    [ -n "${seen[$path]:-}" ] || echo "  [folder] gone: /$path"
  done
  FILES=()
  for path in "${!seen[@]}"; do FILES["$path"]="${seen[$path]}"; done
  unset seen

  # The drive as the portal holds it: what the up-sync carried there (the
  # first listing is the sample drive itself and is not shown).
  declare -A remote=()
  while IFS=$'\t' read -r path kind size md5; do
    [ -n "$path" ] || continue
    remote["$path"]="$size $md5"
    old="${PORTAL[$path]:-}"
    [ -n "$portal_seeded" ] || continue
    if [ -z "$old" ]; then
      if [ "$kind" = true ]; then echo "  [portal] $path/"; else echo "  [portal] $path  ($size bytes)"; fi
    elif [ "$old" != "$size $md5" ]; then
      echo "  [portal] changed: $path  ($size bytes)"
    fi
  done < <(curl -s "$EMU/_emu/tree" 2>/dev/null |
    grep -o '"path":"[^"]*","isDirectory":[a-z]*,"size":[0-9]*,"md5":"[0-9a-f]*"' |
    sed 's/^"path":"\([^"]*\)","isDirectory":\([a-z]*\),"size":\([0-9]*\),"md5":"\([0-9a-f]*\)"$/\1\t\2\t\3\t\4/' || true)
  if [ -n "$portal_seeded" ]; then
    for path in "${!PORTAL[@]}"; do
      [ -n "${remote[$path]:-}" ] || echo "  [portal] gone: $path"
    done
  fi
  portal_seeded=1
  PORTAL=()
  for path in "${!remote[@]}"; do PORTAL["$path"]="${remote[$path]}"; done
  unset remote

  now_s=$(date +%s)
  if [ $((now_s - last_pull)) -ge 5 ]; then
    pull_port=$(endpoint_port pull_ipc)
    if [ -n "$pull_port" ] && [ "$pull_port" -ge 100 ]; then
      send_pull "$pull_port" "$now_s"
    fi
    last_pull=$now_s
  fi
  sleep 1
done
echo "demo: Fendo ended by itself; the end of its log:"
tail -n 20 "$DEMO/fendo.log"
