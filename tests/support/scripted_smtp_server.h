// CScriptedSmtpServer: an SMTP server of the test's own on a free loopback port, run by a
// thread of the test process. It answers by a fixed script, keeps every byte a client sent, and
// can stall at a chosen point of the dialogue: from there on it neither answers nor reads, and
// keeps the connection open, until it is destroyed. For the bytes a mailer puts on the wire and
// for how long it waits on a server that stops (the sink of smtp_sink.h only shows what a real
// server kept).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "collections/unique_fd.h"

// Where the server stops. kNone: it answers everything (220, 250 to EHLO, HELO, MAIL, RCPT and
// RSET, 354 to DATA, 250 after the end of the data, 221 to QUIT, 502 otherwise).
enum class SmtpStall {
  kNone,
  kGreeting,      // accepts the connection and never greets
  kAfterEhlo,     // no answer to EHLO (nor to a HELO after it)
  kAfterMail,     // no answer to MAIL FROM
  kAfterRcpt,     // no answer to RCPT TO
  kAfterData,     // no answer to DATA
  kInsideData,    // 354, reads some of the message, then stops reading
  kAfterDataEnd,  // reads the whole message, never answers its end
  kAfterQuit,     // the mail taken (250), no answer to QUIT
};

class CScriptedSmtpServer {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit CScriptedSmtpServer(SmtpStall stall = SmtpStall::kNone);
  ~CScriptedSmtpServer();
  CScriptedSmtpServer(const CScriptedSmtpServer&) = delete;
  CScriptedSmtpServer& operator=(const CScriptedSmtpServer&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:<port>", the form the mailer stores.
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every byte received so far, of every connection in turn.
  std::string Received() const;
  // The bytes of the messages taken (between "354" and the end of data, the end included).
  std::string MessageData() const;
  // Waits until the stall point is reached; false when `limit` passed first.
  bool WaitForStall(std::chrono::milliseconds limit) const;

 private:
  void Serve();
  void Converse(int fd);
  // Reads into `pending` until it holds a whole line or the server stops; false at the end of
  // the connection or on stop.
  bool ReadLine(int fd, std::string& pending, std::string& line);
  bool Answer(int fd, const char* reply);
  void Stall();
  void Note(const char* bytes, std::size_t length, bool in_data);

  const SmtpStall stall_;
  CUniqueFd listener_;
  // A byte written to stop_write_ ends the serving thread's wait.
  CUniqueFd stop_read_;
  CUniqueFd stop_write_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string received_;
  std::string message_data_;
  bool stalled_ = false;
  std::thread thread_;
};
