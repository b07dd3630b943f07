#!/bin/sh
# Installs a staged bridge update after the bridge has exited, then starts the new version and
# keeps it only when it runs and listens; otherwise the previous executable comes back.
#
# Started by the bridge (never through a shell line) with six arguments:
#   $1 pid of the bridge   $2 staged directory   $3 path of the running executable
#   $4 launch mode         $5 restart command    $6 working directory
# Output goes to log/self-update.log (the bridge opens it for us).
set -u

BRIDGE_PID="$1"
STAGED_DIR="$2"
TARGET_EXE="$3"
LAUNCH_MODE="$4"
RESTART_COMMAND="$5"
WORKING_DIR="$6"
PORT="${ORVBRIDGEPORT:-8734}"
TARGET_DIR=$(dirname -- "$TARGET_EXE")
PREVIOUS="$TARGET_DIR/orventis-bridge.previous"
ACCEPT_SECONDS=30

say() { echo "[$(date '+%Y-%m-%d %H:%M:%S')] $*"; }

# A zombie has ended too: its parent just has not collected it yet.
is_alive() {
    kill -0 "$1" 2>/dev/null || return 1
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)
    [ "$state" != "Z" ]
}

# Socket inodes listening on the bridge port (IPv4 and IPv6).
listening_inodes() {
    port_hex=$(printf '%04X' "$PORT")
    for table in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$table" ] || continue
        while read -r _slot local _remote state rest; do
            case "$local" in
                *:"$port_hex")
                    if [ "$state" = "0A" ]; then
                        # shellcheck disable=SC2086
                        set -- $rest
                        echo "$6"
                    fi
                    ;;
            esac
        done < "$table"
    done
}

# Whether process $1 (or, with "", any process) listens on the port.
is_listening() {
    for inode in $(listening_inodes); do
        [ -z "$1" ] && return 0
        for fd in /proc/"$1"/fd/*; do
            [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
        done
    done
    return 1
}

# Copies $1 beside its target $2 and renames it into place, mode $3.
install_file() {
    tmp="$2.self-update-tmp.$$"
    if cp -- "$1" "$tmp" && chmod "$3" "$tmp" && mv -f -- "$tmp" "$2"; then
        return 0
    fi
    rm -f -- "$tmp"
    return 1
}

# Starts the restart command as one program in the working directory; sets STARTED_PID.
start_bridge() {
    STARTED_PID=""
    if [ "$LAUNCH_MODE" = "service" ] || [ -z "$RESTART_COMMAND" ]; then
        say "The service manager restarts the bridge."
        return 0
    fi
    if [ -n "$WORKING_DIR" ]; then
        cd -- "$WORKING_DIR" || return 1
    fi
    "$RESTART_COMMAND" < /dev/null >> "$LOG_FILE" 2>&1 &
    STARTED_PID=$!
    say "Started $RESTART_COMMAND (pid $STARTED_PID)."
}

# Waits until the started bridge (or, under a supervisor, any) listens on the port.
accepted() {
    waited=0
    while [ "$waited" -lt $((ACCEPT_SECONDS * 5)) ]; do
        if [ -n "$STARTED_PID" ] && ! is_alive "$STARTED_PID"; then
            say "The new bridge ended before it listened on port $PORT."
            return 1
        fi
        is_listening "$STARTED_PID" && return 0
        sleep 0.2
        waited=$((waited + 1))
    done
    say "The new bridge did not listen on port $PORT within $ACCEPT_SECONDS s."
    return 1
}

LOG_FILE="$(pwd)/log/self-update.log"
say "Self-update started: bridge pid $BRIDGE_PID, staged $STAGED_DIR, target $TARGET_EXE, mode $LAUNCH_MODE."

waited=0
while is_alive "$BRIDGE_PID"; do
    if [ "$waited" -ge 600 ]; then
        say "ERROR: bridge pid $BRIDGE_PID did not exit within 120 s; nothing installed."
        exit 1
    fi
    sleep 0.2
    waited=$((waited + 1))
done
say "Bridge pid $BRIDGE_PID has exited."

if [ ! -f "$STAGED_DIR/orventis-bridge" ]; then
    say "ERROR: $STAGED_DIR/orventis-bridge is missing; nothing installed."
    exit 1
fi
if ! install_file "$TARGET_EXE" "$PREVIOUS" 0755; then
    say "ERROR: cannot keep the previous executable as $PREVIOUS; nothing installed."
    exit 1
fi
if ! install_file "$STAGED_DIR/orventis-bridge" "$TARGET_EXE" 0755; then
    say "ERROR: cannot install the new executable; the previous one stays."
    start_bridge
    exit 1
fi
for name in self-update.sh orventis-bridge.service; do
    if [ -f "$STAGED_DIR/$name" ]; then
        mode=0644
        [ "$name" = "self-update.sh" ] && mode=0755
        install_file "$STAGED_DIR/$name" "$TARGET_DIR/$name" "$mode" || say "WARN: could not install $name."
    fi
done
say "Installed the new version."

if start_bridge && accepted; then
    say "Self-update complete."
    exit 0
fi

say "Restoring the previous executable."
[ -n "$STARTED_PID" ] && kill "$STARTED_PID" 2>/dev/null
if ! mv -f -- "$PREVIOUS" "$TARGET_EXE"; then
    say "ERROR: cannot restore $PREVIOUS."
    exit 1
fi
start_bridge
if accepted; then
    say "The previous version runs again."
else
    say "ERROR: the previous version did not come back either."
fi
exit 1
