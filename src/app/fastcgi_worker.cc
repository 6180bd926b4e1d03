#include "app/fastcgi_worker.h"

#include <arpa/inet.h>
#include <fcgiapp.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "app/driver.h"
#include "app/exit_status.h"
#include "cgi/cgi_request_io.h"
#include "cgi/request_environment.h"
#include "collections/unique_fd.h"
#include "db/connection_pool.h"
#include "db/database_lock.h"
#include "db/named_lock.h"
#include "db/odbc_configuration.h"
#include "db/odbc_environment.h"
#include "resources/module_cache.h"
#include "resources/resource_module.h"
#include "resources/resource_strings.h"

extern char** environ;

namespace {

// A request whose heap grew past this (a page of many rows, a large posted value) gives what it
// freed back to the system when it ends; below it the worker keeps its heap, as most requests
// would only grow it again.
constexpr std::size_t kHeapKeptBytes = std::size_t{16} << 20;

// Without it a worker stays at the peak of its largest request: the heap's top is given back
// only when the memory below it is free, which a long-lived worker's kept data rarely allows.
void GiveBackLargeHeap() {
  const struct mallinfo2 info = mallinfo2();
  if (info.arena > kHeapKeptBytes) (void)malloc_trim(0);
}

constexpr int kListenBacklog = 128;

volatile std::sig_atomic_t g_stopRequested = 0;

// Only the flag: the library's own shutdown flag would make its every later read and write
// fail, and so drop the request the worker has accepted but not yet read.
void OnStopSignal(int) { g_stopRequested = 1; }

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Holds the stop signals back while a request is read and served, and lets a held one in when
// it ends: the library takes a read or write that a signal interrupts for a broken connection,
// so a stop signal (the pool resends it each second) would otherwise cut off the request.
class CStopSignalsHeld {
 public:
  CStopSignalsHeld() {
    sigset_t stop;
    sigemptyset(&stop);
    for (const int signal_number : kStopSignals) sigaddset(&stop, signal_number);
    sigprocmask(SIG_BLOCK, &stop, &before_);
  }
  ~CStopSignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  CStopSignalsHeld(const CStopSignalsHeld&) = delete;
  CStopSignalsHeld& operator=(const CStopSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// A handler rather than SIG_IGN: an ignored signal stays ignored across exec, and the mailer
// we start must see a broken pipe as a CGI process's child would.
void OnBrokenPipe(int) {}

void InstallHandlers() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnStopSignal;
  // No SA_RESTART: a signal must end the wait in accept(), so that an idle worker stops at
  // once.
  action.sa_flags = 0;
  for (const int signal_number : kStopSignals) sigaction(signal_number, &action, nullptr);
  action.sa_handler = OnBrokenPipe;
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

void SetCloseOnExec(int fd) {
  // The listening socket and the web server's connection are the worker's alone: a mailer
  // that inherited them would keep a request's connection open after its end.
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string Reason(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// A unix socket at `path`. A socket file left by a worker that is gone is replaced; one that
// a live worker listens on, or any other kind of file, is refused (no socket then).
CUniqueFd OpenUnixSocket(const std::string& path, std::string& why) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    why = "socket path " + path + " is longer than " + std::to_string(sizeof address.sun_path - 1) +
          " bytes";
    return CUniqueFd();
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  CUniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid()) {
    why = Reason("cannot create a socket", errno);
    return CUniqueFd();
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      why = path + " exists and is not a socket";
      return CUniqueFd();
    }
    CUniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const bool live =
        probe.IsValid() &&
        connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    probe.Reset();
    if (live) {
      why = "another process listens on " + path;
      return CUniqueFd();
    }
    unlink(path.c_str());
  }
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    why = Reason("cannot bind " + path, errno);
    return CUniqueFd();
  }
  return fd;
}

// HOST:PORT with a numeric host, IPv6 in brackets; no name is looked up.
CUniqueFd OpenTcpSocket(const std::string& text, std::string& why) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    why = "address " + text + " is neither a socket path nor HOST:PORT";
    return CUniqueFd();
  }
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    why = "address " + text + ": " + gai_strerror(rc);
    return CUniqueFd();
  }
  CUniqueFd fd(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid()) {
    why = Reason("cannot create a socket", errno);
    freeaddrinfo(found);
    return CUniqueFd();
  }
  const int on = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int rc = bind(fd.Get(), found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (rc != 0) {
    why = Reason("cannot bind " + text, errno);
    return CUniqueFd();
  }
  return fd;
}

// Each read and write on `fd` waits at most `seconds` (0: no bound); past it the call fails with
// EAGAIN, which ends the request in the FastCGI library's streams.
void BoundConnectionIo(int fd, std::uint64_t seconds) {
  if (seconds == 0) return;
  timeval bound{};
  bound.tv_sec = static_cast<time_t>(std::min<std::uint64_t>(seconds, 365ULL * 24 * 3600));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

bool TimedOut(int stream_error) { return stream_error == EAGAIN || stream_error == EWOULDBLOCK; }

// The next connection of the web server on `listen_fd`, its reads and writes bounded; none
// when a stop signal came or the socket fails for good (errno says which).
CUniqueFd AcceptConnection(int listen_fd, std::uint64_t io_timeout_seconds) {
  // A blocking accept, as the library's own: the kernel hands each connection to the worker
  // that has waited longest, and a stop signal ends the wait (no SA_RESTART).
  while (g_stopRequested == 0) {
    CUniqueFd fd(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.IsValid()) {
      BoundConnectionIo(fd.Get(), io_timeout_seconds);
      return fd;
    }
    // Gone before it was taken, or a signal: wait for the next.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
        errno == EPROTO || errno == ENETDOWN || errno == EHOSTUNREACH || errno == ENETUNREACH) {
      continue;
    }
    return CUniqueFd();
  }
  errno = EINTR;
  return CUniqueFd();
}

bool IsListeningSocket(int fd) {
  int accepting = 0;
  socklen_t length = sizeof accepting;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting == 1;
}

// stdio streams over the request's FastCGI streams, so that the channel and the messages for
// the site's operator write as they do in a CGI process.
ssize_t WriteToFastCgi(void* cookie, const char* buffer, size_t size) noexcept {
  auto* stream = static_cast<FCGX_Stream*>(cookie);
  size_t done = 0;
  while (done < size) {
    const size_t piece = std::min<size_t>(size - done, INT_MAX / 2);
    const int written = FCGX_PutStr(buffer + done, static_cast<int>(piece), stream);
    // A failed write is told as a short one, never as -1: glibc's stream code adds the -1 to
    // what it still has to write and then copies from past the end of the caller's buffer
    // (seen under valgrind when a client stopped reading a 16 MB page). A short count makes
    // fwrite return short, which every writer of ours checks.
    if (written < 0) return static_cast<ssize_t>(done);
    done += static_cast<size_t>(written);
  }
  return static_cast<ssize_t>(done);
}

std::FILE* OpenWriteStream(FCGX_Stream* stream) {
  cookie_io_functions_t functions{};
  functions.write = WriteToFastCgi;
  return fopencookie(stream, "w", functions);
}

// The process state a request runs in, swapped in at construction and back at destruction:
// environ is the request's environment (getenv, the mailer's environment and the driver
// manager all read it there, as in a CGI process), standard error is the request's error
// stream (the web server logs it with the request, as it logs a CGI program's).
class CRequestScope {
 public:
  CRequestScope(char** request_environment, std::FILE* request_errors)
      : saved_environ_(environ), saved_stderr_(stderr) {
    environ = request_environment;
    if (request_errors != nullptr) stderr = request_errors;
  }
  ~CRequestScope() {
    environ = saved_environ_;
    stderr = saved_stderr_;
  }
  CRequestScope(const CRequestScope&) = delete;
  CRequestScope& operator=(const CRequestScope&) = delete;

 private:
  char** saved_environ_;
  std::FILE* saved_stderr_;
};

// What a request leaves behind for the worker to judge.
struct COutcome {
  int exit_status = kExitPageWritten;  // what the CGI process would have ended with
  bool stop_worker = false;
  bool timed_out = false;  // a read or write waited past the bound: the connection is dropped
};

// Thrown by the body reader when the body stopped arriving: the request ends there, before
// its page runs with half a form.
struct CBodyTimedOut {};

// The response to a request whose body stopped arriving, should the web server still read it.
constexpr char kRequestTimeoutPage[] =
    "Content-type: text/html\nStatus: 408 Request Timeout\n\n<HTML><BODY><H1>Tabloom "
    "Error</H1><P>The request was not processed: its body stopped arriving.</BODY></HTML>";

class CWorker {
 public:
  explicit CWorker(const CFastCgiSettings& settings)
      : io_timeout_seconds_(settings.io_timeout_seconds),
        odbc_process_ini_(ReadProcessIni(environ)),
        pool_(settings.connection_idle_seconds) {}

  // Serves the request and ends it (its response complete), then makes the request's kept
  // connections ready for the next one.
  COutcome Serve(FCGX_Request& request);

 private:
  COutcome RunOne(FCGX_Request& request, std::FILE* out, TemplateVariable template_variable);

  const std::uint64_t io_timeout_seconds_;
  // The program's own file, to tell a request passed on to it by an Action from one mapped to
  // its template directly.
  const CFileIdentity program_ = ProgramFileIdentity();
  CResourceModuleCache modules_;
  // The driver manager reads these at its first call in the process and keeps them; that call
  // comes only after a request's configuration was checked against them.
  COdbcProcessIni odbc_process_ini_;
  // Before the pool: members die in reverse order, and the kept connections must be closed
  // while the environment they were opened in is still there. Recreated when its allocation
  // failed, so that a passing failure is not kept for good.
  std::unique_ptr<COdbcEnvironment> environment_;
  CConnectionPool pool_;
};

COutcome CWorker::Serve(FCGX_Request& request) {
  std::FILE* out = OpenWriteStream(request.out);
  std::FILE* errors = OpenWriteStream(request.err);
  COutcome outcome;
  CRequestEnvironment env(request.envp, environ);
  if (out == nullptr) {
    outcome.stop_worker = true;  // no stream: memory is gone
  } else {
    CRequestScope scope(env.Entries(), errors);
    pool_.BeginRequest(env.Entries(), odbc_process_ini_);
    if (!pool_.Refusal().IsEmpty()) std::fprintf(stderr, "%s\n", pool_.Refusal().c_str());
    outcome = RunOne(request, out, TemplateVariableOf(env, program_));
    std::fclose(out);
    if (errors != nullptr) std::fflush(errors);
  }
  if (errors != nullptr) std::fclose(errors);
  if (TimedOut(FCGX_GetError(request.in)) || TimedOut(FCGX_GetError(request.out)) ||
      TimedOut(FCGX_GetError(request.err))) {
    outcome.timed_out = true;
    std::fprintf(stderr,
                 "tabloom: a request waited more than %llu s for the web server's connection "
                 "(%s); it is ended and the connection closed\n",
                 static_cast<unsigned long long>(io_timeout_seconds_), kIoTimeoutVariable);
  }

  // Holds are released by the data sources of the request when they go. One still held here
  // would make every later request of this worker hold it too (the lock is re-entrant within
  // a process) while other processes wait for ever.
  CFileNamedLock& locks = SystemFileNamedLock();
  CDatabaseNamedLock& database_locks = SystemDatabaseNamedLock();
  if (const std::size_t held = locks.HeldCount() + database_locks.HeldCount(); held != 0) {
    std::fprintf(stderr,
                 "tabloom: a request ended holding %zu data source lock(s); released, and the "
                 "worker stops\n",
                 held);
    locks.ReleaseAll();
    database_locks.ReleaseAll();
    outcome.stop_worker = true;
  }
  if (outcome.timed_out) {
    // Closed now: the library's own close would wait on for what the client still sends.
    CUniqueFd(std::exchange(request.ipcFd, -1)).Reset();
    request.keepConnection = 0;
  } else {
    FCGX_SetExitStatus(outcome.exit_status, request.out);
  }
  FCGX_Finish_r(&request);
  if (!outcome.stop_worker) {
    // The web server has the whole response: the sessions are made fresh while it sends it,
    // in the environment of the request that opened them (its ODBCINI).
    CRequestScope scope(env.Entries(), nullptr);
    try {
      pool_.FinishRequest();
    } catch (const std::bad_alloc&) {
      outcome.stop_worker = true;
    }
  }
  pool_.EndRequest();
  pool_.CloseIdle();
  GiveBackLargeHeap();
  return outcome;
}

COutcome CWorker::RunOne(FCGX_Request& request, std::FILE* out,
                         TemplateVariable template_variable) {
  COutcome outcome;
  try {
    if (!environment_ || environment_->HasFailed()) {
      environment_ = std::make_unique<COdbcEnvironment>();
      environment_->SetConnectionPool(&pool_);
    }
    FCGX_Stream* in = request.in;
    CCgiRequestIO io(
        environ,
        [in](char* buffer, std::size_t size) -> long {
          const int got =
              FCGX_GetStr(buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), in);
          if (got <= 0 && TimedOut(FCGX_GetError(in))) throw CBodyTimedOut();
          return got;
        },
        out, template_variable);
    // A CGI process ends with kExitPageWritten whatever the page (exit statuses are batch
    // runs' alone), and so does the request.
    (void)RunRequest(CString(), io, &modules_, environment_.get());
  } catch (const CBodyTimedOut&) {
    std::fputs(kRequestTimeoutPage, out);
  } catch (const std::bad_alloc&) {
    std::fputs(kOutOfMemoryPage, out);
    outcome.exit_status = kExitOutOfMemory;
    // What ran out may have left any object half made; a fresh process is the safe answer.
    outcome.stop_worker = true;
  }
  std::fflush(out);
  return outcome;
}

// The socket the workers accept connections on, and the socket file this process made (to be
// removed by it alone when it ends).
struct CListener {
  int fd = -1;
  // `fd` when this process opened it; none for the socket handed over as standard input,
  // which stays open.
  CUniqueFd opened;
  std::string socket_path;
  struct stat socket_file {};
};

bool OpenListener(const CFastCgiSettings& settings, CListener& listener) {
  if (settings.address.IsEmpty()) {
    if (!IsListeningSocket(0)) {
      std::fputs(
          "tabloom: --fastcgi without an address serves on standard input, which must be a "
          "listening socket (as a process manager hands it over); give an address to listen "
          "on instead\n",
          stderr);
      return false;
    }
    listener.fd = 0;
  } else {
    const std::string address = settings.address.str();
    std::string why;
    const bool is_path = address.find('/') != std::string::npos;
    CUniqueFd fd = is_path ? OpenUnixSocket(address, why) : OpenTcpSocket(address, why);
    if (fd.IsValid() && listen(fd.Get(), kListenBacklog) != 0) {
      why = Reason("cannot listen on " + address, errno);
      fd.Reset();
    }
    if (!fd.IsValid()) {
      std::fprintf(stderr, "tabloom: %s\n", why.c_str());
      return false;
    }
    listener.fd = fd.Get();
    listener.opened = std::move(fd);
    if (is_path) {
      listener.socket_path = address;
      lstat(address.c_str(), &listener.socket_file);
    }
  }
  SetCloseOnExec(listener.fd);
  return true;
}

void CloseListener(CListener& listener) {
  if (!listener.socket_path.empty()) {
    // Only our own socket: a worker started after us may have replaced it already.
    struct stat by_path {};
    if (lstat(listener.socket_path.c_str(), &by_path) == 0 &&
        by_path.st_ino == listener.socket_file.st_ino &&
        by_path.st_dev == listener.socket_file.st_dev) {
      unlink(listener.socket_path.c_str());
    }
  }
  listener.opened.Reset();
  listener.fd = -1;
}

// One worker: serves the connections of `listen_fd` until a stop signal, the request limit,
// or a request after which the process must not serve on. Returns its exit status.
int ServeOn(int listen_fd, const CFastCgiSettings& settings) {
  InstallHandlers();
  if (FCGX_Init() != 0) {
    std::fputs("tabloom: the FastCGI library cannot start\n", stderr);
    return 1;
  }
  // Connections are accepted here, not by the library, so that each one's reads and writes
  // are bounded before the first byte of its parameters is read. The request names no
  // listening socket: where the library would accept a connection itself (after one that
  // ended before its request was whole), it fails instead and this loop accepts the next.
  FCGX_Request request;
  FCGX_InitRequest(&request, -1, FCGI_FAIL_ACCEPT_ON_INTR);
  CWorker worker(settings);
  std::uint64_t served = 0;
  while (g_stopRequested == 0 && (settings.max_requests == 0 || served < settings.max_requests)) {
    if (request.ipcFd < 0) {
      CUniqueFd connection = AcceptConnection(listen_fd, settings.io_timeout_seconds);
      if (!connection.IsValid()) break;
      // The library's from here: its end of the request closes the connection.
      request.ipcFd = connection.Release();
      // Kept, so that the library's end of the last request does not close the new one.
      request.keepConnection = 1;
    }
    // A connection in hand is served whatever signal comes meanwhile: the stop takes effect
    // after its request (the reads and writes stay bounded by the timeout).
    COutcome outcome;
    {
      const CStopSignalsHeld held;
      if (FCGX_Accept_r(&request) < 0) {
        // The connection ended, stalled or broke the protocol before a whole request arrived;
        // the library has closed it.
        continue;
      }
      outcome = worker.Serve(request);
    }
    ++served;
    if (outcome.stop_worker) break;
  }
  FCGX_Free(&request, 1);
  return 0;
}

// The master of a pool: forks the workers on the listening socket, starts a new one for each
// that ends while the pool serves (a crash, the request limit, memory exhausted), replaces
// them one by one on SIGHUP (a new one first, then the old one ends after its request), and
// on SIGTERM or SIGINT ends them all after their requests and then itself.
class CPool {
 public:
  CPool(int listen_fd, const CFastCgiSettings& settings)
      : listen_fd_(listen_fd), settings_(settings) {}

  int Run() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
      sigaddset(&signals, signal_number);
    }
    // Taken by sigtimedwait alone; a worker gets the mask the master started with.
    sigprocmask(SIG_BLOCK, &signals, &worker_mask_);
    // A line to a standard error that is gone must not end the master.
    struct sigaction broken_pipe {};
    sigemptyset(&broken_pipe.sa_mask);
    broken_pipe.sa_handler = OnBrokenPipe;
    broken_pipe.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &broken_pipe, nullptr);
    for (std::uint64_t i = 0; i < settings_.workers; ++i) StartWorker();
    while (!(stopping_ && workers_.empty())) {
      siginfo_t info{};
      int signal_number;
      if (stopping_) {
        // A worker whose stop signal came just before it entered accept() would wait there
        // for the next connection, which may never come: the signal is sent again each
        // second until every worker has ended. One serving a request has its flag set
        // already and ends after the request as before.
        const timespec wait{kStopRepeatSeconds, 0};
        signal_number = sigtimedwait(&signals, &info, &wait);
        if (signal_number < 0 && errno == EAGAIN) {
          for (const CWorkerProcess& worker : workers_) kill(worker.pid, SIGTERM);
          continue;
        }
      } else if (replacing_ >= 0 && pending_starts_ == 0) {
        // The same for the worker a SIGHUP replaces, or an idle one would serve the next
        // request with the old settings.
        const timespec wait{kStopRepeatSeconds, 0};
        signal_number = sigtimedwait(&signals, &info, &wait);
        if (signal_number < 0 && errno == EAGAIN) {
          kill(replacing_, SIGTERM);
          continue;
        }
      } else if (pending_starts_ > 0) {
        const timespec wait{kRestartPauseSeconds, 0};
        signal_number = sigtimedwait(&signals, &info, &wait);
        if (signal_number < 0 && errno == EAGAIN) {
          for (; pending_starts_ > 0; --pending_starts_) StartWorker();
          continue;
        }
      } else {
        signal_number = sigwaitinfo(&signals, &info);
      }
      if (signal_number == SIGCHLD) {
        ReapWorkers();
      } else if (signal_number == SIGTERM || signal_number == SIGINT) {
        if (!stopping_) {
          stopping_ = true;
          pending_starts_ = 0;
          for (const CWorkerProcess& worker : workers_) kill(worker.pid, SIGTERM);
        }
      } else if (signal_number == SIGHUP && !stopping_) {
        to_replace_.clear();
        for (const CWorkerProcess& worker : workers_) {
          if (worker.pid != replacing_) to_replace_.push_back(worker.pid);
        }
        if (replacing_ < 0) ReplaceNext();
      }
    }
    sigprocmask(SIG_SETMASK, &worker_mask_, nullptr);
    return 0;
  }

 private:
  struct CWorkerProcess {
    pid_t pid;
    std::chrono::steady_clock::time_point started;
  };
  // A worker that fails (a signal, a status other than 0) sooner than this after its start is
  // replaced only after this pause, so that one that cannot serve at all does not make the
  // master fork without end. One that ends cleanly (the request limit) is replaced at once.
  static constexpr int kRestartPauseSeconds = 1;
  static constexpr int kStopRepeatSeconds = 1;

  void StartWorker() {
    const pid_t master = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      // A worker whose master is gone (killed, say) ends after its request: nobody would
      // replace or stop it, and it would hold the socket.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != master) std::exit(0);
      sigprocmask(SIG_SETMASK, &worker_mask_, nullptr);
      std::exit(ServeOn(listen_fd_, settings_));
    }
    if (pid < 0) {
      std::fprintf(stderr, "tabloom: cannot start a worker: %s\n", std::strerror(errno));
      ++pending_starts_;
      return;
    }
    workers_.push_back({pid, std::chrono::steady_clock::now()});
  }

  void ReapWorkers() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      const auto it = std::find_if(workers_.begin(), workers_.end(),
                                   [pid](const CWorkerProcess& w) { return w.pid == pid; });
      if (it == workers_.end()) continue;
      const auto lived = std::chrono::steady_clock::now() - it->started;
      workers_.erase(it);
      if (pid == replacing_) {
        replacing_ = -1;
        ReplaceNext();
        continue;
      }
      if (stopping_) continue;
      if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "tabloom: worker %ld ended by signal %d; a new one is started\n",
                     static_cast<long>(pid), WTERMSIG(status));
      } else if (WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "tabloom: worker %ld ended with status %d; a new one is started\n",
                     static_cast<long>(pid), WEXITSTATUS(status));
      }
      const bool failed = WIFSIGNALED(status) || WEXITSTATUS(status) != 0;
      if (failed && lived < std::chrono::seconds(kRestartPauseSeconds)) {
        ++pending_starts_;
      } else {
        StartWorker();
      }
    }
  }

  // The next worker of a SIGHUP: its replacement first, so that as many serve as before, then
  // it ends after the request it serves.
  void ReplaceNext() {
    while (!to_replace_.empty() && !stopping_) {
      const pid_t old = to_replace_.front();
      to_replace_.erase(to_replace_.begin());
      if (std::none_of(workers_.begin(), workers_.end(),
                       [old](const CWorkerProcess& w) { return w.pid == old; })) {
        continue;  // it ended meanwhile, and was replaced then
      }
      StartWorker();
      kill(old, SIGTERM);
      replacing_ = old;
      return;
    }
  }

  const int listen_fd_;
  const CFastCgiSettings& settings_;
  sigset_t worker_mask_{};
  std::vector<CWorkerProcess> workers_;
  std::vector<pid_t> to_replace_;
  pid_t replacing_ = -1;
  bool stopping_ = false;
  int pending_starts_ = 0;
};

}  // namespace

std::string ReadFastCgiArguments(const std::vector<std::string_view>& args,
                                 CFastCgiSettings& settings) {
  std::size_t next = 1;
  if (next < args.size() && args[next] != "--workers") settings.address = CString(args[next++]);
  if (next < args.size()) {
    if (args[next] != "--workers" || next + 2 != args.size()) {
      return "--fastcgi takes an address and --workers N, nothing else";
    }
    const std::string count(args[next + 1]);
    const std::uint64_t workers = ReadCountSetting(count.c_str(), 0);
    if (workers == 0 || workers > CFastCgiSettings::kMaxWorkers) {
      return "--workers takes a number of workers from 1 to " +
             std::to_string(CFastCgiSettings::kMaxWorkers);
    }
    settings.workers = workers;
  }
  return std::string();
}

int ServeFastCgi(const CFastCgiSettings& settings) {
  CListener listener;
  if (!OpenListener(settings, listener)) return 1;
  const int status =
      settings.workers == 0 ? ServeOn(listener.fd, settings) : CPool(listener.fd, settings).Run();
  CloseListener(listener);
  return status;
}
