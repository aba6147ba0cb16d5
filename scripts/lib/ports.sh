# shellcheck shell=bash
# Loopback ports for the throw-away servers of the test and demo scripts (sourced; the caller
# defines log).
#
# A port is drawn below the kernel's range of ephemeral ports, which outgoing connections take
# their local ports from: a port found free inside that range can be taken by any connection
# (a database client, a health check) before the server binds it.

port_open() {  # port -> 0 when something listens on 127.0.0.1:port
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

free_port() {
  local low high first=10000 last p
  read -r low high </proc/sys/net/ipv4/ip_local_port_range
  last=$((low - 1))
  if [ "$last" -lt $((first + 1000)) ]; then
    # The ephemeral range starts low: take ports above it, or any when there is no room.
    first=$((high + 1))
    last=65535
    [ "$last" -lt $((first + 1000)) ] && first=20000
  fi
  for _ in $(seq 1 200); do
    p=$((first + (RANDOM * 32768 + RANDOM) % (last - first + 1)))
    if ! port_open "$p"; then
      echo "$p"
      return 0
    fi
  done
  log "no free port found"
  return 1
}
