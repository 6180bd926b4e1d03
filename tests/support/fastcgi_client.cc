/*
 * Plays the web server's side of FastCGI for tests and runs the worker process that answers. A
 * request is framed into records, sent over a unix or TCP socket, and the reply records are
 * gathered until the end record for the same request id. The worker class spawns the program in a
 * scratch folder, either letting it open its own socket there or handing it one that already
 * listens. Its pid_ is -1 whenever there is no child left to wait for, and the methods that poll,
 * wait and stop all rely on that.
 */
#include "support/fastcgi_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/process_run.h"
#include "support/scratch_dir.h"

namespace {

// Lengths below 128 take one byte. Longer ones take four, high byte first, with the top bit set so
// that a reader can tell the two forms apart: 300 becomes 80 00 01 2C in hex. That leaves 31 bits
// for the length.
void AppendLength(std::string& out, std::size_t length) {
  if (length < 128) {
    out += static_cast<char>(length);
    return;
  }
  out += static_cast<char>(((length >> 24) & 0x7F) | 0x80);
  out += static_cast<char>((length >> 16) & 0xFF);
  out += static_cast<char>((length >> 8) & 0xFF);
  out += static_cast<char>(length & 0xFF);
}

// The stream cut into records, then its empty closing record unless it stays open.
std::string Stream(std::uint8_t type, std::uint16_t id, const std::string& bytes, std::size_t piece,
                   bool close = true) {
  std::string out;
  // The piece size must be above zero for the loop to advance, and at most 65535 or FastCgiRecord
  // throws. With 65535, a body of 150000 bytes becomes records of 65535, 65535 and 18930 bytes.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    out += FastCgiRecord(type, id, bytes.substr(at, piece));
  }
  // An empty record is what ends a stream, so empty input still yields this one record. Leaving it
  // out makes the receiver go on expecting data.
  if (close) out += FastCgiRecord(type, id, "");
  return out;
}

// Returns false on a timeout, an error or an early end of the stream. The timeout bounds each wait
// for more bytes, not the whole read, so a slow but steady sender can take longer in total.
bool ReadExactly(int fd, char* buffer, std::size_t size, int timeout_ms) {
  std::size_t got = 0;
  while (got < size) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string FastCgiRecord(std::uint8_t type, std::uint16_t request_id, const std::string& content) {
  // The header has only two bytes for the content length, so longer content has to be split by the
  // caller.
  if (content.size() > 65535) throw std::invalid_argument("record content over 65535 bytes");
  std::string out;
  out += static_cast<char>(1);  // version
  out += static_cast<char>(type);
  out += static_cast<char>(request_id >> 8);
  out += static_cast<char>(request_id & 0xFF);
  out += static_cast<char>(content.size() >> 8);
  out += static_cast<char>(content.size() & 0xFF);
  out += '\0';  // padding
  out += '\0';  // reserved
  out += content;
  return out;
}

// Both lengths come before both strings, so a reader knows where the name ends and the value
// begins without any separator.
std::string FastCgiNameValues(const CFastCgiParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    AppendLength(out, name.size());
    AppendLength(out, value.size());
    out += name;
    out += value;
  }
  return out;
}

std::string FastCgiRequestBytes(std::uint16_t request_id, const CFastCgiParams& params,
                                const std::string& body, std::uint8_t flags,
                                std::size_t stdin_piece, bool close_stdin) {
  // The body of a begin record is eight bytes: the role in two, high byte first, then the flags
  // and five reserved zeros.
  std::string begin(8, '\0');
  begin[1] = 1;  // responder
  begin[2] = static_cast<char>(flags);
  std::string out = FastCgiRecord(fastcgi::kBeginRequest, request_id, begin);
  out += Stream(fastcgi::kParams, request_id, FastCgiNameValues(params), 65535);
  // Only the body stream can be left open. A test can thereby send a request whose body never
  // ends.
  out += Stream(fastcgi::kStdin, request_id, body, stdin_piece, close_stdin);
  return out;
}

CUniqueFd ConnectFastCgi(const std::string& address) {
  // A slash marks a unix socket path; anything else is read as host:port. The host must be a
  // numeric IPv4 address, since inet_pton resolves no names.
  if (address.find('/') != std::string::npos) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The path needs room for its closing NUL as well, which the copy below includes.
    if (address.size() >= sizeof un.sun_path) return CUniqueFd();
    std::memcpy(un.sun_path, address.c_str(), address.size() + 1);
    CUniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.IsValid() ||
        connect(fd.Get(), reinterpret_cast<const sockaddr*>(&un), sizeof un) != 0) {
      return CUniqueFd();
    }
    return fd;
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return CUniqueFd();
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &in.sin_addr) != 1) return CUniqueFd();
  CUniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid() || connect(fd.Get(), reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) {
    return CUniqueFd();
  }
  return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error return; otherwise SIGPIPE would end the test process.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// If the stream ends or times out before the end record, the text gathered so far is still
// returned, but complete is not set. Callers must check it to tell a cut-off reply from a whole
// one.
CFastCgiResponse ReadFastCgiResponse(int fd, std::uint16_t request_id, int timeout_ms) {
  CFastCgiResponse response;
  for (;;) {
    unsigned char header[8];
    if (!ReadExactly(fd, reinterpret_cast<char*>(header), sizeof header, timeout_ms)) break;
    const std::uint16_t id = static_cast<std::uint16_t>(header[2] << 8 | header[3]);
    const std::size_t length = static_cast<std::size_t>(header[4] << 8 | header[5]);
    // The padding is read along with the content and then cut off: length 5 with padding 3 reads 8
    // bytes and keeps 5. Unread padding would be taken for the next header.
    std::string content(length + header[6], '\0');
    if (!content.empty() && !ReadExactly(fd, content.data(), content.size(), timeout_ms)) break;
    content.resize(length);
    // Records of other requests are skipped only after their content is consumed, so the next read
    // starts at a header.
    if (id != request_id) continue;
    if (header[1] == fastcgi::kStdout) {
      response.stdout_text += content;
    } else if (header[1] == fastcgi::kStderr) {
      response.stderr_text += content;
    } else if (header[1] == fastcgi::kEndRequest && content.size() >= 5) {
      // Read as unsigned bytes, because a plain char may be signed and a byte of 0x80 or more
      // would then spread its sign over the whole status.
      const auto* b = reinterpret_cast<const unsigned char*>(content.data());
      response.app_status = static_cast<std::uint32_t>(b[0]) << 24 |
                            static_cast<std::uint32_t>(b[1]) << 16 |
                            static_cast<std::uint32_t>(b[2]) << 8 | b[3];
      response.protocol_status = b[4];
      response.complete = true;
      break;
    }
  }
  return response;
}

CFastCgiResponse FastCgiRequest(const std::string& address, const CFastCgiParams& params,
                                const std::string& body, int timeout_ms, bool close_stdin) {
  // The request is made before connecting, as a web server has it at hand when it connects:
  // the FastCGI library drops a unix-socket connection that sends nothing for two seconds, and
  // a large body takes a loaded machine longer than that to frame.
  const std::string request = FastCgiRequestBytes(1, params, body, 0, 65535, close_stdin);
  const CUniqueFd fd = ConnectFastCgi(address);
  if (!fd.IsValid()) return {};
  // A worker may answer before it has read the whole body (a refused one): the answer counts.
  (void)WriteAll(fd.Get(), request);
  return ReadFastCgiResponse(fd.Get(), 1, timeout_ms);
}

CUniqueFd ListenOnUnixSocket(const std::string& path) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.size() >= sizeof un.sun_path) return CUniqueFd();
  std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
  CUniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // bind creates the socket file and fails if the path already exists, so each listener needs a
  // fresh path.
  if (!fd.IsValid() || bind(fd.Get(), reinterpret_cast<const sockaddr*>(&un), sizeof un) != 0 ||
      listen(fd.Get(), 16) != 0) {
    return CUniqueFd();
  }
  return fd;
}

CFastCgiWorker::CFastCgiWorker(const std::string& binary, const CFastCgiParams& env,
                               const std::string& cwd) {
  Start(binary, env, cwd, -1);
}

CFastCgiWorker::CFastCgiWorker(const std::string& binary, const CFastCgiParams& env,
                               const std::string& cwd, int listen_fd, const std::string& address) {
  // Start points socket_path_ into the scratch folder, so the caller's address has to be stored
  // after it. The caller's descriptor is only duplicated into the child and stays open here.
  Start(binary, env, cwd, listen_fd);
  socket_path_ = address;
  // The socket listens already; the worker is there once it runs.
  listening_ = IsRunning();
}

void CFastCgiWorker::Start(const std::string& binary, const CFastCgiParams& env,
                           const std::string& cwd, int listen_fd) {
  // Short and fixed under /tmp: a unix socket path has room for 107 bytes only.
  char pattern[] = "/tmp/tabloom-fcgi.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  socket_path_ = folder_ + "/socket";
  errors_path_ = folder_ + "/errors";

  const CChildEnvironment child_env(env);
  std::vector<std::string> program{binary, "--fastcgi"};
  if (listen_fd < 0) program.push_back(socket_path_);
  // Behind the test run's wrapper (a memory checker), as every other run of the program.
  std::vector<std::string> args = WrappedCommand(program);
  // These pointers refer into the strings of args, which must therefore stay unchanged until the
  // spawn call has returned.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (listen_fd >= 0) {
    // A FastCGI program expects an inherited listening socket as descriptor 0. The duplicate loses
    // the close-on-exec flag, so it survives into the program even if the original was opened with
    // that flag.
    posix_spawn_file_actions_adddup2(&actions, listen_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const int rc =
      posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), child_env.Envp());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number and leaves the pid unspecified on failure. Resetting it
  // keeps the later wait and kill calls away from an unrelated process.
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  if (listen_fd >= 0) return;
  // Bounded: a worker that does not listen within 20 s has failed to start.
  for (int i = 0; i < 2000 && IsRunning(); ++i) {
    if (ConnectFastCgi(socket_path_).IsValid()) {
      listening_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

CFastCgiWorker::~CFastCgiWorker() {
  // The worker is stopped before its folder goes, as it may still use the socket and error file
  // there. The error_code overload keeps a failed removal from throwing out of the destructor.
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// Polls without blocking, and also collects the child once it has ended. A child can be waited for
// only once, so its status is kept and pid_ is cleared at that moment.
bool CFastCgiWorker::IsRunning() {
  if (pid_ < 0) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    status_ = status;
    pid_ = -1;
    return false;
  }
  return true;
}

// Gives the raw wait status, not the exit code: a plain exit with code 1 appears as 256. A result
// of -1 means the worker was still running when the time was up.
int CFastCgiWorker::WaitForExit(int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    if (!IsRunning()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Can be called again after the worker has ended; it then returns the stored status. SIGTERM gets
// about ten seconds to work before SIGKILL, which cannot be caught, so the blocking wait that
// follows comes to an end.
int CFastCgiWorker::Stop() {
  if (pid_ < 0) return status_;
  kill(pid_, SIGTERM);
  if (WaitForExit(10000) != -1) return status_;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  pid_ = -1;
  return status_;
}

// The error file outlives the process but not this object, whose destructor removes the folder, so
// messages can still be read after Stop.
std::string CFastCgiWorker::ProcessErrors() const { return ReadWholeFile(errors_path_); }
