// ServeFastCgi: tabloom as a FastCGI responder. One process serves request after request, each
// exactly as one CGI process of it would: the same environment, body, bytes out, error log and
// mail, and nothing of one request reaches the next.
#pragma once

#include <cstdint>
#include <string_view>

#include "collections/cstring.h"

// The worker's settings, read from its own environment when it starts.
struct CFastCgiSettings {
  // Where to listen: empty for the socket the process manager hands over as standard input
  // (mod_fcgid, spawn-fcgi, lighttpd); else a unix socket path (containing a "/") or
  // HOST:PORT with a numeric address ("127.0.0.1:9000", "[::1]:9000").
  CString address;
  // Requests served before the worker ends by itself, cleanly, for its process manager to
  // start a fresh one; 0 for no limit.
  std::uint64_t max_requests = 0;
  // A kept database connection unused for longer than this is closed; 0 keeps none.
  std::uint64_t connection_idle_seconds = kDefaultIdleSeconds;
  // The longest wait for one read or write of a request on the web server's connection (its
  // parameters, its body, its page): past it the request is ended and the worker serves the
  // next, so that a stalled client holds no worker. 0: no bound.
  std::uint64_t io_timeout_seconds = kDefaultIoTimeoutSeconds;

  static constexpr std::uint64_t kDefaultIdleSeconds = 60;
  static constexpr std::uint64_t kDefaultIoTimeoutSeconds = 10;
};

constexpr char kMaxRequestsVariable[] = "TABLOOM_FASTCGI_MAX_REQUESTS";
constexpr char kConnectionIdleVariable[] = "TABLOOM_FASTCGI_CONNECTION_IDLE";
constexpr char kIoTimeoutVariable[] = "TABLOOM_FASTCGI_IO_TIMEOUT";

// Serves until SIGTERM, SIGINT or SIGHUP (the request in progress is finished first), until the
// request limit, or until a request leaves the process in a state that the next one must not
// see (memory exhausted, a data source lock still held). Returns the process exit status: 0
// after such an end, 1 when the socket cannot be had (one line on standard error says why).
int ServeFastCgi(const CFastCgiSettings& settings);
