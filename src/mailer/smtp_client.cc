// The SMTP send over libcurl.
#include "mailer/smtp_client.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

struct CCurlCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CCurlHandle = std::unique_ptr<CURL, CCurlCleanup>;
struct CCurlListFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CCurlList = std::unique_ptr<curl_slist, CCurlListFree>;

struct CUploadSource {
  std::string_view rest;
};

// Called by libcurl, from C: noexcept, and it only copies bytes.
extern "C" size_t ReadUpload(char* buffer, size_t size, size_t count, void* data) noexcept {
  auto* source = static_cast<CUploadSource*>(data);
  const std::size_t length = std::min(size * count, source->rest.size());
  std::memcpy(buffer, source->rest.data(), length);
  source->rest.remove_prefix(length);
  return length;  // 0: the end of the message
}

}  // namespace

CStatus SendSmtp(const CSmtpRequest& request) {
  CCurlHandle curl(curl_easy_init());
  if (!curl) return CStatus::IoError("cannot set up the mail transfer");
  const CString from = CString("<" + request.envelope_from.str() + ">");
  CCurlList recipients(curl_slist_append(nullptr, ("<" + request.envelope_to.str() + ">").c_str()));
  if (!recipients) return CStatus::IoError("cannot set up the mail transfer");
  CUploadSource source{request.message.view()};
  char error_text[CURL_ERROR_SIZE] = {};
  const long timeout = request.timeout_seconds;

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // The address is checked to be SMTP; this keeps libcurl from speaking anything else whatever
  // it is handed.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &source);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.message.Length()));
  // Encrypt when the server offers STARTTLS; a server that does not still gets the mail, as a
  // relay on the machine or the local network usually does not.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout);
  // Every wait for an answer: libcurl's own is two minutes, and its total limit does not
  // cover the answer to the end of the data nor to QUIT.
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 4 * timeout);
  // No signals: name lookups time out without SIGALRM, which would end this process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    if (request.taken != nullptr) *request.taken = 1;
    return CStatus::Ok();  // QUIT is sent as the handle goes
  }
  const std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
  return CStatus::IoError(CString("mail not sent to " + request.url.str() + ": " + reason));
}
