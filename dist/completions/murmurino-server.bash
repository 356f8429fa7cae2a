# bash completion for murmurino-server

_murmurino_server() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # readline splits --listen 127.0.0.1:7347 at the colons; the listen addresses are offered
  # whole only after the flag, where nothing has been typed yet.
  case $prev in
    -listen | --listen)
      [[ -z $cur ]] && COMPREPLY=(127.0.0.1:7347 0.0.0.0:7347 "[::]:7347")
      return 0
      ;;
    -cert | --cert | -key | --key)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
      ;;
    -nats-creds | --nats-creds)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
      ;;
    -nats | --nats | -nats-prefix | --nats-prefix)
      return 0
      ;;
    -metrics-listen | --metrics-listen | -trusted-proxy | --trusted-proxy)
      return 0
      ;;
    -log-level | --log-level)
      mapfile -t COMPREPLY < <(compgen -W "debug info warn error" -- "$cur")
      return 0
      ;;
    -history-file | --history-file)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -W memory -- "$cur"; compgen -f -- "$cur")
      return 0
      ;;
    -history | --history | -history-age | --history-age | -history-max-bytes | \
      --history-max-bytes)
      return 0
      ;;
    -key-dir | --key-dir)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0
      ;;
    -max-* | --max-* | -msg-* | --msg-* | -send-queue | --send-queue | -ping-interval | \
      --ping-interval)
      return 0
      ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "--listen --cert --key --key-dir --no-tls --max-alias \
--max-message --max-conns --max-conns-per-addr --max-joins-per-minute --msg-rate --msg-burst --send-queue \
--ping-interval --nats --nats-creds --nats-prefix --metrics-listen --log-level --trusted-proxy \
--history --history-age --history-file --history-max-bytes --help" -- "$cur")
}

complete -F _murmurino_server murmurino-server
