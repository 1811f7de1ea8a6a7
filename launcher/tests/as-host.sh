#!/bin/sh
# Start-command prefix of the test hosts: runs a command under a host name of
# its own (the caller gives it a UTS namespace: unshare --uts), so that each
# network-namespace host is a machine of its own to the broker as well.
#   as-host.sh NAME COMMAND [ARG...]
set -eu
hostname "$1"
shift
exec "$@"
