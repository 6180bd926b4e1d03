// A small FastCGI client, as a web server speaks to a responder: one request is BEGIN_REQUEST,
// the parameters, the body on STDIN; the answer is STDOUT and STDERR records up to END_REQUEST.
// CFastCgiWorker: a `tabloom --fastcgi` process of a test, on a socket of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collections/unique_fd.h"

using CFastCgiParams = std::vector<std::pair<std::string, std::string>>;

struct CFastCgiResponse {
  bool complete = false;  // END_REQUEST arrived
  std::uint32_t app_status = 0;
  int protocol_status = -1;
  std::string stdout_text;
  std::string stderr_text;
};

namespace fastcgi {
constexpr std::uint8_t kBeginRequest = 1;
constexpr std::uint8_t kEndRequest = 3;
constexpr std::uint8_t kParams = 4;
constexpr std::uint8_t kStdin = 5;
constexpr std::uint8_t kStdout = 6;
constexpr std::uint8_t kStderr = 7;
}  // namespace fastcgi

// One record: the 8-byte header, `content` (at most 65535 bytes), no padding.
std::string FastCgiRecord(std::uint8_t type, std::uint16_t request_id, const std::string& content);
// The name-value pairs of a PARAMS stream, before they are cut into records.
std::string FastCgiNameValues(const CFastCgiParams& params);
// A whole request: BEGIN_REQUEST (responder role, `flags`), the PARAMS stream, the STDIN stream
// (`body` in records of at most `stdin_piece` bytes), each stream closed by its empty record;
// without `close_stdin`, the STDIN stream is left open, as by a web server still sending.
std::string FastCgiRequestBytes(std::uint16_t request_id, const CFastCgiParams& params,
                                const std::string& body, std::uint8_t flags = 0,
                                std::size_t stdin_piece = 65535, bool close_stdin = true);

// A connected socket to a unix socket path (with a "/") or 127.0.0.1:PORT; none on failure.
CUniqueFd ConnectFastCgi(const std::string& address);
// Writes all of `bytes`; false when the peer is gone.
bool WriteAll(int fd, const std::string& bytes);
// Reads records of `request_id` until its END_REQUEST, the end of the connection, or
// `timeout_ms` without a byte.
CFastCgiResponse ReadFastCgiResponse(int fd, std::uint16_t request_id, int timeout_ms = 60000);

// Connects, sends one request and reads its response (giving up after `timeout_ms` without a
// byte); closes the connection.
CFastCgiResponse FastCgiRequest(const std::string& address, const CFastCgiParams& params,
                                const std::string& body = "", int timeout_ms = 60000,
                                bool close_stdin = true);

// A listening unix socket at `path`, as a process manager makes one for its workers; none on
// failure.
CUniqueFd ListenOnUnixSocket(const std::string& path);

class CFastCgiWorker {
 public:
  // Starts `binary --fastcgi <socket>` in `cwd` with exactly `env` (plus the sanitizer options
  // of the test process), behind TABLOOM_TEST_WRAPPER as process_run.h describes, and waits
  // until it listens (IsListening() says whether it does).
  CFastCgiWorker(const std::string& binary, const CFastCgiParams& env, const std::string& cwd);
  // Starts `binary --fastcgi` with `listen_fd` (a listening socket, which stays the caller's)
  // as its standard input, as a process manager does; `address` is where that socket listens.
  CFastCgiWorker(const std::string& binary, const CFastCgiParams& env, const std::string& cwd,
                 int listen_fd, const std::string& address);
  ~CFastCgiWorker();  // Stop()
  CFastCgiWorker(const CFastCgiWorker&) = delete;
  CFastCgiWorker& operator=(const CFastCgiWorker&) = delete;

  bool IsListening() const { return listening_; }
  const std::string& Address() const { return socket_path_; }
  pid_t Pid() const { return pid_; }
  CFastCgiResponse Request(const CFastCgiParams& params, const std::string& body = "") const {
    return FastCgiRequest(socket_path_, params, body);
  }
  // Whether the process is still there (not yet reaped).
  bool IsRunning();
  // Waits at most `timeout_ms` for the process to end by itself; its wait status, or -1.
  int WaitForExit(int timeout_ms);
  // SIGTERM, then SIGKILL when it has not ended within a few seconds; the wait status.
  int Stop();
  // What the worker itself wrote on its standard error (not a request's error stream).
  std::string ProcessErrors() const;

 private:
  void Start(const std::string& binary, const CFastCgiParams& env, const std::string& cwd,
             int listen_fd);

  std::string folder_;
  std::string socket_path_;
  std::string errors_path_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool listening_ = false;
};
