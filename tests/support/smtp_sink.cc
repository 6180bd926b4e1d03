/*
 * Runs a real SMTP server as a child process and reads back the mail it files. The constructor
 * picks a free port and has Start spawn the server, which counts as started only once the port
 * accepts and that very child is the listener; otherwise the child is ended and another port
 * tried. Messages reads the stored files, WaitForMessages repeats that until enough have come, and
 * MailHeader and MailBody take one stored text apart.
 */
#include "support/smtp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "collections/unique_fd.h"
#include "support/loopback.h"

extern char** environ;

namespace {

constexpr char kSystemPython[] = "/usr/bin/python3";
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kMessageLimit = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool Accepts(int port) {
  const CUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid()) return false;
  const sockaddr_in address = Loopback(port);
  return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Whether process `pid` itself listens on 127.0.0.1:`port`. A connect alone cannot tell: when
// another test's server took the port first, ours fails to bind, but the port accepts all the
// same, and this test's mail would go to that server.
bool ListensOn(pid_t pid, int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid,
        timeout, line_inode;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >>
        uid >> timeout >> line_inode;
    // 0A is the listening state; established connections on the same port have another one and are
    // passed over.
    if (local_address == local && state == "0A") inode = line_inode;
  }
  if (inode.empty()) return false;
  // An open socket shows up in the process's fd folder as a link with this target, so a match ties
  // the listener to `pid`.
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code link_error;
    if (std::filesystem::read_symlink(entry.path(), link_error).string() == wanted) return true;
  }
  return false;
}

}  // namespace

CSmtpSink::CSmtpSink() {
  // Another test may take the port between our probe and the server's bind: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = FreeLoopbackPort();
    if (port == 0) throw std::runtime_error("no free loopback port");
    if (Start(port)) return;
  }
  throw std::runtime_error(
      "the SMTP sink did not start (python3-aiosmtpd installed? scripts/install-deps.sh): " +
      Log());
}

CSmtpSink::~CSmtpSink() { Stop(); }

// Whenever this returns false, pid_ is back at -1 and a child that was spawned has been reaped, so
// the constructor can call it again with another port.
bool CSmtpSink::Start(int port) {
  const std::string mailbox = folder_.File("mailbox");
  const std::string log = folder_.File("server.log");
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> argv = {kSystemPython, "-m",   "aiosmtpd", "-n",
                                   "-l",          listen, "-c",       "aiosmtpd.handlers.Mailbox",
                                   mailbox};
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which must stay unchanged until the spawn.
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Opened for appending, so that Log() still has the output of earlier attempts when all of them
  // fail.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of 1, the descriptor it copies: both outputs then share the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid_, kSystemPython, &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up: the port, or no module
      pid_ = -1;
      return false;
    }
    if (Accepts(port)) {
      if (!ListensOn(pid_, port)) break;  // another server has the port
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  Stop();
  return false;
}

void CSmtpSink::Stop() {
  // Makes a second call harmless, and keeps -1 away from kill, where it would mean every process
  // this one may signal.
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // The server gets five seconds to end by itself before SIGKILL; on both ways the child is
  // reaped, so no zombie stays.
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  pid_ = -1;
}

std::vector<std::string> CSmtpSink::Messages() const {
  std::vector<std::string> messages;
  std::error_code error;
  // A Maildir keeps newly delivered messages in its "new" folder. While that folder does not
  // exist, `error` is set and the loop has no entries, so the result is empty.
  for (const auto& entry :
       std::filesystem::directory_iterator(folder_.File("mailbox/new"), error)) {
    messages.push_back(ReadWholeFile(entry.path().string()));
  }
  return messages;
}

// At the limit it returns what has come, perhaps fewer than `count`, so the caller must check the
// size.
std::vector<std::string> CSmtpSink::WaitForMessages(std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + kMessageLimit;
  std::vector<std::string> messages = Messages();
  while (messages.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
    messages = Messages();
  }
  return messages;
}

std::string CSmtpSink::Log() const { return ReadWholeFile(folder_.File("server.log")); }

std::string MailHeader(const std::string& message, const std::string& name) {
  std::size_t pos = 0;
  // Stops at the first empty line, so a body line that looks like a header is not matched.
  while (pos < message.size() && message[pos] != '\n') {
    std::size_t end = message.find('\n', pos);
    if (end == std::string::npos) end = message.size();
    if (message.compare(pos, name.size() + 1, name + ":") == 0) {
      // For Subject in "Subject: a\n b\n\n", `end` is 10 and the value " a"; the folded line adds
      // " b", and cutting the first blank leaves "a b".
      std::string value = message.substr(pos + name.size() + 1, end - pos - name.size() - 1);
      // Folded lines go on with a blank.
      while (end + 1 < message.size() && (message[end + 1] == ' ' || message[end + 1] == '\t')) {
        const std::size_t next = message.find('\n', end + 1);
        value +=
            message.substr(end + 1, (next == std::string::npos ? message.size() : next) - end - 1);
        end = next == std::string::npos ? message.size() : next;
      }
      if (!value.empty() && value.back() == '\r') value.pop_back();
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    pos = end + 1;
  }
  return "";
}

std::string MailBody(const std::string& message) {
  const std::size_t blank = message.find("\n\n");
  return blank == std::string::npos ? "" : message.substr(blank + 2);
}
