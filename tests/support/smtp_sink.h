// CSmtpSink: an SMTP server on a free loopback port that keeps every message it receives as a
// file, for tests of mail delivery. It is Debian's aiosmtpd with its Maildir handler, run by
// the system's own interpreter (another python3 earlier in PATH may lack the module), started
// by the constructor and ended by its process id in the destructor.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/scratch_dir.h"

class CSmtpSink {
 public:
  // Throws std::runtime_error when the server does not listen within a few seconds.
  CSmtpSink();
  ~CSmtpSink();
  CSmtpSink(const CSmtpSink&) = delete;
  CSmtpSink& operator=(const CSmtpSink&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:<port>", the form the mailer stores.
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  // The messages received so far, each as the stored file's text, in no particular order.
  std::vector<std::string> Messages() const;
  // Messages(), once there are at least `count` of them or ten seconds have passed.
  std::vector<std::string> WaitForMessages(std::size_t count) const;
  // What the server wrote to its standard output and error.
  std::string Log() const;

 private:
  bool Start(int port);
  void Stop();

  CScratchDir folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One header's value in a stored message (the first header of that name, its folded lines
// joined), or "" when there is none. `name` without the colon, compared exactly.
std::string MailHeader(const std::string& message, const std::string& name);
// The body: everything after the first empty line.
std::string MailBody(const std::string& message);
