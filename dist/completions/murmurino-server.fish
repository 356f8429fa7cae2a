# fish completion for murmurino-server

complete -c murmurino-server -f
complete -c murmurino-server -l listen -x -a '127.0.0.1:7347 0.0.0.0:7347 [::]:7347' -d 'address to listen on'
complete -c murmurino-server -l cert -r -F -d 'certificate chain (PEM)'
complete -c murmurino-server -l key -r -F -d 'private key (PEM) for --cert'
complete -c murmurino-server -l key-dir -x -a '(__fish_complete_directories)' -d 'directory for the generated key'
complete -c murmurino-server -l no-tls -d 'plain WebSocket, no TLS'
complete -c murmurino-server -l max-alias -x -d 'longest alias in characters'
complete -c murmurino-server -l max-message -x -d 'largest message in bytes'
complete -c murmurino-server -l max-conns-per-addr -x -d 'connections open at once from one address'
complete -c murmurino-server -l max-joins-per-minute -x -d 'connections opened per address per minute'
complete -c murmurino-server -l msg-rate -x -d 'messages per second per connection'
complete -c murmurino-server -l msg-burst -x -d 'messages a connection may send at once'
complete -c murmurino-server -l send-queue -x -d 'bytes waiting for one client'
complete -c murmurino-server -l ping-interval -x -d 'keep-alive ping in seconds'
complete -c murmurino-server -s h -l help -d 'print the usage and exit'
