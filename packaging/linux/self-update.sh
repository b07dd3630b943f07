#!/bin/sh
# Installs a staged bridge update after the bridge has exited, then starts the new version and
# keeps it only when it runs and listens; otherwise every file the update replaced comes back.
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

# The files of a bundle, the executable last, and where the one they replace is kept.
BUNDLE_FILES="self-update.sh orventis-bridge.service orventis-bridge"
kept_copy() {
    if [ "$1" = "orventis-bridge" ]; then echo "$PREVIOUS"; else echo "$TARGET_DIR/$1.previous"; fi
}
mode_of() {
    if [ "$1" = "orventis-bridge.service" ]; then echo 0644; else echo 0755; fi
}
target_of() {
    if [ "$1" = "orventis-bridge" ]; then echo "$TARGET_EXE"; else echo "$TARGET_DIR/$1"; fi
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

# Starts the restart command in the working directory, in a process group of its own (whose id
# is its pid), so that it can be ended with whatever it started; sets STARTED_PID.
start_bridge() {
    STARTED_PID=""
    if [ "$LAUNCH_MODE" = "service" ] || [ -z "$RESTART_COMMAND" ]; then
        say "The service manager restarts the bridge."
        return 0
    fi
    if [ -n "$WORKING_DIR" ]; then
        cd -- "$WORKING_DIR" || return 1
    fi
    setsid "$RESTART_COMMAND" < /dev/null >> "$LOG_FILE" 2>&1 &
    STARTED_PID=$!
    say "Started $RESTART_COMMAND (pid $STARTED_PID)."
}

# Whether a process of group $1 still runs; zombies have ended already.
group_runs() {
    group="$1"
    for stat in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null < "$stat" || continue
        # After the command name in parentheses: state, parent, process group.
        # shellcheck disable=SC2086
        set -- ${line##*) }
        [ "$1" != "Z" ] && [ "$3" = "$group" ] && return 0
    done
    return 1
}

# Ends the started program and everything it started: TERM to its group, KILL after 5 s.
stop_started() {
    [ -n "$STARTED_PID" ] || return 0
    kill -TERM "-$STARTED_PID" 2>/dev/null
    waited=0
    while [ "$waited" -lt 50 ]; do
        is_alive "$STARTED_PID" || wait "$STARTED_PID" 2>/dev/null
        group_runs "$STARTED_PID" || break
        sleep 0.1
        waited=$((waited + 1))
    done
    kill -KILL "-$STARTED_PID" 2>/dev/null
    wait "$STARTED_PID" 2>/dev/null
    STARTED_PID=""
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

# Every file the update replaces is kept first; a file the bundle adds is noted for removal.
REPLACED=""
ADDED=""
for name in $BUNDLE_FILES; do
    [ -f "$STAGED_DIR/$name" ] || continue
    if [ -f "$(target_of "$name")" ]; then
        if ! install_file "$(target_of "$name")" "$(kept_copy "$name")" "$(mode_of "$name")"; then
            say "ERROR: cannot keep the previous $name as $(kept_copy "$name"); nothing installed."
            exit 1
        fi
        REPLACED="$REPLACED $name"
    else
        ADDED="$ADDED $name"
    fi
done

# Puts back every file the update replaced and removes the ones it added.
restore_previous() {
    restored=0
    for name in $REPLACED; do
        if ! mv -f -- "$(kept_copy "$name")" "$(target_of "$name")"; then
            say "ERROR: cannot restore $(target_of "$name") from $(kept_copy "$name")."
            restored=1
        fi
    done
    for name in $ADDED; do
        rm -f -- "$(target_of "$name")"
    done
    return "$restored"
}

for name in $BUNDLE_FILES; do
    [ -f "$STAGED_DIR/$name" ] || continue
    if ! install_file "$STAGED_DIR/$name" "$(target_of "$name")" "$(mode_of "$name")"; then
        say "ERROR: cannot install $name; restoring the previous files."
        restore_previous
        start_bridge
        exit 1
    fi
done
say "Installed the new version."

if start_bridge && accepted; then
    say "Self-update complete."
    exit 0
fi

say "Restoring the previous executable, script and unit."
stop_started
if ! restore_previous; then
    exit 1
fi
start_bridge
if accepted; then
    say "The previous version runs again."
else
    say "ERROR: the previous version did not come back either."
fi
exit 1
