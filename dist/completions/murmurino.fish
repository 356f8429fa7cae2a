# fish completion for murmurino

function __murmurino_known_servers
    set -l dir $HOME/.config
    set -q XDG_CONFIG_HOME[1]; and test -n "$XDG_CONFIG_HOME"; and set dir $XDG_CONFIG_HOME
    set -l file $dir/murmurino/known_servers
    test -r $file; or return
    string trim <$file | string match -rv '^#' | string match -r '^\S+(?= )'
end

complete -c murmurino -f
complete -c murmurino -l server -x -a '(__murmurino_known_servers)' -d 'murmurino server address, host[:port]'
complete -c murmurino -l room -x -d 'room to join; created if it doesn\'t exist'
complete -c murmurino -l alias -x -d 'your name in the chat'
complete -c murmurino -l no-tls -d 'connect over plain ws:// without encryption'
complete -c murmurino -l version -d 'print the version and exit'
complete -c murmurino -s h -l help -d 'print the usage and exit'
complete -c murmurino -n __fish_use_subcommand -a help -d 'print the usage and exit'
