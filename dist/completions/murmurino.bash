# bash completion for murmurino

# The addresses recorded in known_servers, one per line.
_murmurino_known_servers() {
  local file=${XDG_CONFIG_HOME:-$HOME/.config}/murmurino/known_servers
  [[ -r $file ]] || return 0
  local address rest
  while read -r address rest; do
    [[ -n $rest && $address != \#* ]] && printf '%s\n' "$address"
  done <"$file"
}

# Completes from the candidates on standard input (given by redirection, not a pipe, so
# that COMPREPLY is set in this shell). Readline replaces only the part of the word after
# its last word-break character (":" in host:port, "=" in --flag=value), so that part is
# cut from the front of each candidate.
_murmurino_reply() {
  local cur=$1 prefix=$2 head=""
  local i
  for ((i = ${#cur} - 1; i >= 0; i--)); do
    if [[ $COMP_WORDBREAKS == *"${cur:i:1}"* ]]; then
      head=${cur:0:i+1}
      break
    fi
  done
  local candidate
  COMPREPLY=()
  while IFS= read -r candidate; do
    candidate=$prefix$candidate
    [[ $candidate == "$cur"* ]] && COMPREPLY+=("${candidate#"$head"}")
  done
}

_murmurino() {
  COMPREPLY=()
  # Words as the user typed them, without readline's split at ":" and "=".
  local line=${COMP_LINE:0:COMP_POINT}
  local -a words
  read -r -a words <<<"$line"
  local cur="" prev=""
  if [[ $line == *[[:space:]] ]]; then
    prev=${words[${#words[@]} - 1]}
  else
    cur=${words[${#words[@]} - 1]}
    ((${#words[@]} > 1)) && prev=${words[${#words[@]} - 2]}
  fi

  case $prev in
    -server | --server)
      _murmurino_reply "$cur" "" < <(_murmurino_known_servers)
      return 0
      ;;
    -room | --room | -alias | --alias)
      return 0
      ;;
  esac
  case $cur in
    -server=* | --server=*)
      _murmurino_reply "$cur" "${cur%%=*}=" < <(_murmurino_known_servers)
      return 0
      ;;
    -no-tls=* | --no-tls=*)
      _murmurino_reply "$cur" "${cur%%=*}=" < <(printf '%s\n' true false)
      return 0
      ;;
  esac
  _murmurino_reply "$cur" "" < <(printf '%s\n' --server --room --alias --no-tls --version --help help)
}

complete -F _murmurino murmurino
