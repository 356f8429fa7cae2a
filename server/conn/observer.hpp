#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace server::conn {

// What the connections tell whoever watches the server (metrics, logs). One call per event,
// on the I/O thread; nothing here may call back into the connections or the rooms.
class Observer {
 public:
  virtual ~Observer() = default;
  // A client was upgraded and seated; Closed() when that connection ends.
  virtual void Opened(bool pipe) = 0;
  virtual void Closed(bool pipe) = 0;
  // Bytes read from and written to clients' connections.
  virtual void BytesRead(std::size_t n) = 0;
  virtual void BytesWritten(std::size_t n) = 0;
  // An upgrade refused with `status`; a client dropped for not reading; a connection closed
  // with `code` for what the client sent. `addr` is the client's address.
  virtual void Refused(const std::string& addr, int status) = 0;
  virtual void DroppedSlow(const std::string& addr) = 0;
  virtual void ProtocolClose(const std::string& addr, int code) = 0;
};

// The reverse proxies whose word is taken for where a client comes from.
class ProxyTrust {
 public:
  virtual ~ProxyTrust() = default;
  // Whether connections from `peer` come through a trusted proxy: their client's address is
  // known only once the upgrade request is read.
  virtual bool Trusted(const std::string& peer) const = 0;
  // The client's address, from the request's X-Forwarded-For lines.
  virtual std::string Client(const std::string& peer,
                             std::span<const std::string> forwarded_for) const = 0;
};

}  // namespace server::conn
