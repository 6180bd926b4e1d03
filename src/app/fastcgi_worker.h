// ServeFastCgi: tabloom as a FastCGI responder. One process serves request after request, each
// exactly as one CGI process of it would: the same environment, body, bytes out, error log and
// mail, and nothing of one request reaches the next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // 0: this process is the worker. Otherwise it is the pool's master: it listens and keeps
  // this many worker processes serving on its socket (--workers N).
  std::uint64_t workers = 0;

  static constexpr std::uint64_t kMaxWorkers = 1024;

  static constexpr std::uint64_t kDefaultIdleSeconds = 60;
  static constexpr std::uint64_t kDefaultIoTimeoutSeconds = 10;
};

// Reads `--fastcgi [ADDRESS] [--workers N]` (args[0] is "--fastcgi") into the address and the
// worker count of `settings`. Returns why the arguments are refused, or the empty text.
std::string ReadFastCgiArguments(const std::vector<std::string_view>& args,
                                 CFastCgiSettings& settings);

constexpr char kMaxRequestsVariable[] = "TABLOOM_FASTCGI_MAX_REQUESTS";
constexpr char kConnectionIdleVariable[] = "TABLOOM_FASTCGI_CONNECTION_IDLE";
constexpr char kIoTimeoutVariable[] = "TABLOOM_FASTCGI_IO_TIMEOUT";

// Serves until SIGTERM, SIGINT or SIGHUP (the request in progress is finished first), until the
// request limit, or until a request leaves the process in a state that the next one must not
// see (memory exhausted, a data source lock still held). With `workers`, the master keeps that
// many such workers on its socket: a worker that ends is replaced, SIGHUP replaces them one by
// one, SIGTERM or SIGINT ends them after their requests and then the master. Returns the
// process exit status: 0 after such an end, 1 when the socket cannot be had (one line on
// standard error says why).
int ServeFastCgi(const CFastCgiSettings& settings);
