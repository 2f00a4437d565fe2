#!/bin/sh
# Runs a test program on a private session bus of its own, beside the notification daemon
# stand-in (python3-dbusmock's notification_daemon template), which logs every call it receives
# to the file named by VL_NOTIFY_LOG. With --no-daemon the bus has no notification daemon at all.
# Usage: with_notification_daemon.sh [--no-daemon] PROGRAM [ARGUMENTS...]
set -u
if [ -z "${VL_NOTIFY_PRIVATE_BUS:-}" ]; then
  VL_NOTIFY_PRIVATE_BUS=1 exec dbus-run-session -- sh "$0" "$@"
fi
if [ "${1:-}" = "--no-daemon" ]; then
  shift
  exec "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VL_NOTIFY_LOG="$work/notify-calls.log"
: > "$VL_NOTIFY_LOG"
# Debian's interpreter, where python3-dbusmock lives.
/usr/bin/python3 -m dbusmock --template notification_daemon -l "$VL_NOTIFY_LOG" > "$work/mock.out" 2>&1 &
mock=$!
owned=no
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
       string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true'; then
    owned=yes
    break
  fi
  sleep 0.05
done
if [ "$owned" != yes ]; then
  echo "the notification daemon stand-in did not start:" >&2
  cat "$work/mock.out" >&2
  kill "$mock" 2>/dev/null
  exit 1
fi
"$@"
rc=$?
kill "$mock" 2>/dev/null
wait "$mock" 2>/dev/null
exit $rc
