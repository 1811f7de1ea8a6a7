#!/bin/sh
# The launcher's agent on a host of the deployment, run through the host's
# start-command prefix (ssh <address>, say), from the same tree as the
# launcher's (through ssh each argument arrives quoted for the remote shell).
#
#   host.sh start RUN NAME PROGRAM [ARG...]
#       makes RUN/components/NAME/log and the RUN/model link, writes the PID
#       to RUN/components/NAME/pid and becomes PROGRAM there
#   host.sh stop RUN NAME
#       SIGTERM to that PID, SIGKILL after 5 s
#   host.sh pack RUN ID NAME...
#       the log folders of NAME... as a tar stream on standard output; nothing
#       when RUN/run-id holds ID (the launcher's own run folder)
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
command=$1
run=$2
shift 2
case $command in
start)
  name=$1
  shift
  dir=$run/components/$name
  mkdir -p "$dir/log"
  [ -e "$run/model" ] || ln -s "$repo/model" "$run/model"
  cd "$dir"
  echo $$ >pid
  exec "$@"
  ;;
stop)
  pidfile=$run/components/$1/pid
  [ -f "$pidfile" ] || exit 0
  pid=$(cat "$pidfile")
  kill -TERM "$pid" 2>/dev/null || exit 0
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25; do
    kill -0 "$pid" 2>/dev/null || exit 0
    sleep 0.2
  done
  kill -KILL "$pid" 2>/dev/null || true
  ;;
pack)
  id=$1
  shift
  if [ "$(cat "$run/run-id" 2>/dev/null || true)" = "$id" ]; then exit 0; fi
  cd "$run/components"
  exec tar -cf - "$@"
  ;;
*)
  echo "host.sh: unknown command '$command'" >&2
  exit 2
  ;;
esac
