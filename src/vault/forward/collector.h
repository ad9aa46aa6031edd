// A syslog collector over TCP (RFC 6587) or TLS (RFC 5425): each delivery
// is one connection that carries the batch as octet-counted RFC 5424
// messages (forward/syslog_message.h) and is then closed by the sender.
//
// Syslog has no acknowledgement of its own, so the close is the receipt:
// the sender ends its side (TLS close_notify, then the TCP FIN) and waits
// for the collector to close the connection in turn, which a collector
// does only once it has read everything before the end. A collector that
// stops with part of the batch unread resets the connection instead; that,
// a refused connection, a failed handshake or a wait past the limit fails
// the delivery, and the forwarder sends the batch again later.
//
// Over TLS the collector's certificate must chain to the system's roots or
// to the CA file of the options, and must name the host of the URL (its
// address, for an address); TLS 1.2 is the least version taken.
#pragma once

#include <memory>
#include <span>

#include <openssl/ssl.h>

#include "common/error.h"
#include "vault/forward/destination.h"
#include "vault/forward/syslog_message.h"
#include "vault/forward/target.h"

namespace cv::vault::forward {

class Collector final : public Destination {
 public:
  static Result<std::unique_ptr<Collector>> Open(const Target& target, const DestinationOptions& options,
                                                 SyslogOrigin origin = localOrigin());
  Result<void> deliver(std::span<const Entry> entries, Limit& limit) override;

 private:
  struct ContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  Collector(Target target, std::unique_ptr<SSL_CTX, ContextFree> tls, SyslogOrigin origin)
      : target_(std::move(target)), tls_(std::move(tls)), format_(std::move(origin)) {}

  const Target target_;
  const std::unique_ptr<SSL_CTX, ContextFree> tls_;  // none for plain TCP
  const SyslogFormat format_;
};

}  // namespace cv::vault::forward
