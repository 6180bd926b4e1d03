/*
 * Plays the server's side of an SMTP dialogue on one background thread. The constructor binds the
 * listening socket and then starts Serve, which takes one connection at a time and hands it to
 * Converse; that gets command lines from ReadLine, replies through Answer, and ends in Stall at
 * the chosen point. Note stores incoming bytes under the mutex, from where the test's thread
 * fetches copies. One byte in the stop pipe ends the thread's waits, so that the destructor can
 * join it.
 */
#include "support/scripted_smtp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// What the server reads of a message before it stops inside the data.
constexpr std::size_t kDataBeforeStallBytes = 64 * 1024;
// The receive buffer of a server that stops inside the data: small, so that the client's send
// buffer fills and it is left waiting soon after.
constexpr int kSmallReceiveBufferBytes = 4096;
constexpr char kEndOfData[] = "\r\n.\r\n";

// Compares only the start of the line, and clears bit 0x20 so that lower case matches too: 'e'
// (0x65) becomes 'E' (0x45). `verb` must therefore be in capitals.
bool CommandIs(const std::string& line, const char* verb) {
  const std::size_t length = std::strlen(verb);
  if (line.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if ((line[i] & ~0x20) != verb[i]) return false;
  }
  return true;
}

}  // namespace

CScriptedSmtpServer::CScriptedSmtpServer(SmtpStall stall) : stall_(stall) {
  listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int stop_pipe[2] = {-1, -1};
  if (!listener_.IsValid() || ::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("the scripted SMTP server cannot make its socket");
  }
  stop_read_.Reset(stop_pipe[0]);
  stop_write_.Reset(stop_pipe[1]);
  if (stall == SmtpStall::kInsideData) {
    // Set before listen: accepted connections take it from the listener.
    ::setsockopt(listener_.Get(), SOL_SOCKET, SO_RCVBUF, &kSmallReceiveBufferBytes,
                 sizeof kSmallReceiveBufferBytes);
  }
  // sin_port stays 0, so the kernel picks a free port at bind; getsockname then reads it back for
  // Port().
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.Get(), 8) != 0 ||
      ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("the scripted SMTP server cannot listen: ") +
                             std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  // Started last: the thread uses the listener and the stop pipe without a lock, so both must be
  // set before it runs.
  thread_ = std::thread([this] { Serve(); });
}

CScriptedSmtpServer::~CScriptedSmtpServer() {
  const char stop = 's';
  (void)!::write(stop_write_.Get(), &stop, 1);
  thread_.join();
}

std::string CScriptedSmtpServer::Received() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return received_;
}

std::string CScriptedSmtpServer::MessageData() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return message_data_;
}

// The predicate is tested before the first wait, so a stall reached earlier counts too; stalled_
// is never set back to false.
bool CScriptedSmtpServer::WaitForStall(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, limit, [this] { return stalled_; });
}

void CScriptedSmtpServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{stop_read_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop byte is never read out of the pipe, so later polls still see it. It also goes
    // before a waiting client.
    if (fds[0].revents != 0) return;
    const CUniqueFd connection(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.IsValid()) continue;
    Converse(connection.Get());
    pollfd stop = {stop_read_.Get(), POLLIN, 0};
    if (::poll(&stop, 1, 0) > 0) return;
  }
}

void CScriptedSmtpServer::Converse(int fd) {
  if (stall_ == SmtpStall::kGreeting) return Stall();
  if (!Answer(fd, "220 localhost scripted\r\n")) return;
  std::string pending;
  std::string line;
  while (ReadLine(fd, pending, line)) {
    if (CommandIs(line, "EHLO") || CommandIs(line, "HELO")) {
      if (stall_ == SmtpStall::kAfterEhlo) return Stall();
      if (!Answer(fd, "250 localhost\r\n")) return;
    } else if (CommandIs(line, "MAIL")) {
      if (stall_ == SmtpStall::kAfterMail) return Stall();
      if (!Answer(fd, "250 sender ok\r\n")) return;
    } else if (CommandIs(line, "RCPT")) {
      if (stall_ == SmtpStall::kAfterRcpt) return Stall();
      if (!Answer(fd, "250 recipient ok\r\n")) return;
    } else if (CommandIs(line, "DATA")) {
      if (stall_ == SmtpStall::kAfterData) return Stall();
      if (!Answer(fd, "354 go ahead\r\n")) return;
      // The data: raw bytes up to the end-of-data line.
      std::string data = pending;
      // A client may send message bytes right behind the DATA line; ReadLine has left those in
      // `pending`, and the message starts with them.
      pending.clear();
      Note(data.data(), data.size(), true);
      std::size_t end = std::string::npos;
      while ((end = data.find(kEndOfData)) == std::string::npos) {
        // Reached only while the end of data has not come: a message that ends before 64 KiB have
        // arrived is answered as usual, without a stall.
        if (stall_ == SmtpStall::kInsideData && data.size() >= kDataBeforeStallBytes) {
          return Stall();
        }
        pollfd fds[2] = {{stop_read_.Get(), POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        char buffer[16384];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return;
        Note(buffer, static_cast<std::size_t>(got), true);
        data.append(buffer, static_cast<std::size_t>(got));
      }
      // sizeof counts the terminating null, hence the - 1: with "Hi\r\n.\r\nQUIT\r\n", `end` is 2
      // and `pending` starts at 2 + 6 - 1 = 7, at QUIT.
      pending = data.substr(end + sizeof kEndOfData - 1);
      if (stall_ == SmtpStall::kAfterDataEnd) return Stall();
      if (!Answer(fd, "250 taken\r\n")) return;
    } else if (CommandIs(line, "QUIT")) {
      if (stall_ == SmtpStall::kAfterQuit) return Stall();
      Answer(fd, "221 bye\r\n");
      return;
    } else if (CommandIs(line, "RSET") || CommandIs(line, "NOOP")) {
      if (!Answer(fd, "250 ok\r\n")) return;
    } else {
      if (!Answer(fd, "502 not here\r\n")) return;
    }
  }
}

// One read can bring several lines or part of one. What follows the first CRLF stays in `pending`,
// and a whole line found there is returned without reading the socket.
bool CScriptedSmtpServer::ReadLine(int fd, std::string& pending, std::string& line) {
  for (;;) {
    const std::size_t end = pending.find("\r\n");
    if (end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 2);
      return true;
    }
    pollfd fds[2] = {{stop_read_.Get(), POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents != 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    Note(buffer, static_cast<std::size_t>(got), false);
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

bool CScriptedSmtpServer::Answer(int fd, const char* reply) {
  const std::size_t length = std::strlen(reply);
  // With a client that has hung up, MSG_NOSIGNAL makes send fail instead of raising SIGPIPE, which
  // by default ends the test process. After a failed or short send Converse gives up the
  // connection.
  return ::send(fd, reply, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

void CScriptedSmtpServer::Stall() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    // Set under the mutex that WaitForStall holds while it tests the flag, so the wake-up cannot
    // fall between its test and its wait.
    stalled_ = true;
  }
  changed_.notify_all();
  // Neither reads nor answers; the connection stays open until the server is destroyed.
  pollfd stop = {stop_read_.Get(), POLLIN, 0};
  while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
  }
}

void CScriptedSmtpServer::Note(const char* bytes, std::size_t length, bool in_data) {
  const std::lock_guard<std::mutex> hold(mutex_);
  received_.append(bytes, length);
  if (in_data) message_data_.append(bytes, length);
}
