/*
 * Exercises the channel that turns a CGI environment and a body descriptor into form fields,
 * cookies and paths, and that writes pages and error pages to a stdio stream. Most tests build a
 * fake environment, give the channel its pointer array, a pipe or -1 for the body and a stream for
 * the output, then compare what it returned, left unread or flushed. Cookies come from a snapshot
 * taken when the channel is made, while the template path is read from the live array at each
 * call. The environment, descriptors and streams must therefore outlive the channel's use of them.
 */
#include "cgi/cgi_request_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "collections/unique_fd.h"
#include "support/scoped_variable.h"
#include "support/scratch_dir.h"
#include "support/stream_capture.h"
#include "template/template_doc.h"

namespace {

// NAME=value entries as the channel reads an environment: a null-terminated pointer array.
// Entries can be replaced after the channel is made, to tell the live environment from the
// snapshot.
class CFakeEnvironment {
 public:
  // The pointers are taken only after the strings have reached their final place in entries_,
  // because a short string keeps its characters inside the string object and moving it would
  // change their address.
  explicit CFakeEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {
    Rebuild();
  }
  const char* const* Get() const { return pointers_.data(); }
  void Replace(std::size_t i, std::string entry) {
    // The assignment can give the string a new buffer, so the pointer is taken again afterwards.
    // Only one slot of the array changes: its address and its closing null stay, and a channel
    // that already holds the array sees the new entry. The index must be that of an existing
    // entry.
    entries_[i] = std::move(entry);
    pointers_[i] = entries_[i].c_str();
  }

 private:
  // An empty list still gives an array of one null pointer, which is what a process without any
  // variables has.
  void Rebuild() {
    pointers_.clear();
    for (const std::string& entry : entries_) pointers_.push_back(entry.c_str());
    pointers_.push_back(nullptr);
  }
  std::vector<std::string> entries_;
  std::vector<const char*> pointers_;
};

// The request body: a pipe whose writing end can stay open, so that a read that wants more than
// it should would block instead of passing.
class CBodyPipe {
 public:
  // The whole body is written before anything reads it, so it has to fit into the pipe's buffer; a
  // longer one would block right here. The test with a 300 KiB body uses a memory file for that
  // reason.
  explicit CBodyPipe(const std::string& body) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    reader_.Reset(fds[0]);
    writer_.Reset(fds[1]);
    EXPECT_EQ(::write(writer_.Get(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
  }
  int ReadFd() const { return reader_.Get(); }
  // Closing the only writing end lets a reader see end of file after the bytes still in the pipe.
  // While it is open, reading an empty pipe waits.
  void CloseWriter() { writer_.Reset(); }
  // What the channel left unread.
  std::string Rest() {
    // Must come before the loop: read returns 0 at the end only when no writing end is left, and
    // would otherwise wait forever. The bytes are consumed, so a second call would return an empty
    // string.
    CloseWriter();
    std::string rest;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(reader_.Get(), buffer, sizeof buffer)) > 0) rest.append(buffer, got);
    return rest;
  }

 private:
  CUniqueFd reader_;
  CUniqueFd writer_;
};

// Turns a list into text that compares in one step. A field without a value shows as its bare
// name, so a=1&b gives "a=1" and "b", and a slot without a name shows as "(empty)" instead of
// being skipped, which keeps the count and the positions visible.
std::vector<std::string> DescribeFields(const CFormFieldList& list) {
  std::vector<std::string> slots;
  for (std::size_t i = 0; i < list.Size(); ++i) {
    const CNameValuePair& pair = list.At(i);
    if (!pair.HasName()) {
      slots.push_back("(empty)");
    } else {
      slots.push_back(pair.Name()->str() + (pair.HasValue() ? "=" + pair.Value()->str() : ""));
    }
  }
  return slots;
}

TEST(CgiRequestIOTest, ReadFormDataTakesTheQueryStringOrTheBody) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string body;
    bool body_complete;  // the client sent all it will send: the pipe's writing end is closed
    // No list (a null pointer) and an empty list are different results. A length of zero, or one
    // that is no number, gives an empty list; a missing, empty or negative length gives none.
    std::optional<std::vector<std::string>> fields;  // none: no list
    // Shows how much the channel consumed, which the fields alone do not tell: in the zero byte
    // case the fields stop at a=1, yet all seven bytes have been read.
    std::string left_unread;
  };
  const std::string too_big = "CONTENT_LENGTH=99999999999999999999999999";
  const Case kCases[] = {
      {"query string wins; the body is not read",
       {"QUERY_STRING=a=1", "CONTENT_LENGTH=3"},
       "b=2",
       false,
       std::vector<std::string>{"a=1"},
       "b=2"},
      {"empty query string: the body",
       {"QUERY_STRING=", "CONTENT_LENGTH=7"},
       "b=2&c=3",
       false,
       std::vector<std::string>{"b=2", "c=3"},
       ""},
      {"body shorter than announced",
       {"CONTENT_LENGTH=10"},
       "a=1&b",
       true,
       std::vector<std::string>{"a=1", "b"},
       ""},
      {"never more than announced",
       {"CONTENT_LENGTH=3"},
       "a=1&b=2",
       false,
       std::vector<std::string>{"a=1"},
       "&b=2"},
      {"zero length: an empty list",
       {"CONTENT_LENGTH=0"},
       "a=1",
       false,
       std::vector<std::string>{},
       "a=1"},
      {"negative length: no list", {"CONTENT_LENGTH=-3"}, "a=1", false, std::nullopt, "a=1"},
      {"neither variable: no list", {"PATH_INFO=/x"}, "a=1", false, std::nullopt, "a=1"},
      {"empty length: no list", {"CONTENT_LENGTH="}, "a=1", false, std::nullopt, "a=1"},
      {"leading blanks and a sign",
       {"CONTENT_LENGTH= \t+3"},
       "a=1&b=2",
       false,
       std::vector<std::string>{"a=1"},
       "&b=2"},
      {"reading the length stops at the first other character",
       {"CONTENT_LENGTH=3;x"},
       "a=1&b=2",
       false,
       std::vector<std::string>{"a=1"},
       "&b=2"},
      {"length that is no number counts as 0",
       {"CONTENT_LENGTH=abc"},
       "a=1",
       false,
       std::vector<std::string>{},
       "a=1"},
      {"the body ends at a zero byte",
       {"CONTENT_LENGTH=7"},
       std::string("a=1\0b=2", 7),
       false,
       std::vector<std::string>{"a=1"},
       ""},
      // Memory follows the bytes that arrive: announcing a petabyte must cost no more than
      // the five bytes sent, where the site allows such a body.
      {"huge announced length, short body",
       {"CONTENT_LENGTH=1000000000000000", "TABLOOM_MAX_BODY=1000000000000000"},
       "a=1&b",
       true,
       std::vector<std::string>{"a=1", "b"},
       ""},
      {"length beyond 64 bits saturates",
       {too_big, "TABLOOM_MAX_BODY=99999999999999999999999999"},
       "a=1",
       true,
       std::vector<std::string>{"a=1"},
       ""},
      {"negative length beyond 64 bits",
       {"CONTENT_LENGTH=-99999999999999999999999"},
       "a=1",
       false,
       std::nullopt,
       "a=1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CFakeEnvironment env(c.env);
    CBodyPipe body(c.body);
    // When fewer bytes arrive than were announced, the channel reads on until end of file, so
    // those cases need the writing end closed. The others leave it open, and asking for a byte too
    // many would hang.
    if (c.body_complete) body.CloseWriter();
    CCgiRequestIO io(env.Get(), body.ReadFd(), stdout);
    // Starting from a list with content shows that the call replaces what the pointer held, with
    // null where there is no list to give, and does not add to it.
    auto fields = std::make_unique<CFormFieldList>("stale=1");
    io.ReadFormData(fields);
    // This has to stop the test on a mismatch, because the comparison below dereferences the
    // expected list whenever there is an actual one.
    ASSERT_EQ(fields != nullptr, c.fields.has_value());
    if (fields) {
      EXPECT_EQ(DescribeFields(*fields), *c.fields);
    }
    EXPECT_EQ(body.Rest(), c.left_unread);
  }
}

// A body that announces more than the limit is refused before a byte of it is read; the pipe
// stays open, so a read of it would hang the test instead of passing.
TEST(CgiRequestIOTest, BodyBeyondTheLimitIsRefusedUnread) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    // When both this and the fields are absent, the expected result is no list at all, as for the
    // negative length.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> refused;  // announced, limit
    std::optional<std::vector<std::string>> fields;
  };
  // 16 * 1024 * 1024 + 1 is 16777217, one byte above the default limit. The pipe holds only three
  // bytes, so a refusal can rest on nothing but the announced length.
  const std::string over_default = "CONTENT_LENGTH=" + std::to_string(16 * 1024 * 1024 + 1);
  const Case kCases[] = {
      {"the default limit is 16 MiB",
       {over_default},
       std::pair<std::uint64_t, std::uint64_t>{16 * 1024 * 1024 + 1, 16 * 1024 * 1024},
       std::nullopt},
      {"a body of exactly the limit is read",
       {"CONTENT_LENGTH=3", "TABLOOM_MAX_BODY=3"},
       std::nullopt,
       std::vector<std::string>{"a=1"}},
      {"one byte more is refused",
       {"CONTENT_LENGTH=4", "TABLOOM_MAX_BODY=3"},
       std::pair<std::uint64_t, std::uint64_t>{4, 3},
       std::nullopt},
      {"a limit of 0 still takes an empty body",
       {"CONTENT_LENGTH=0", "TABLOOM_MAX_BODY=0"},
       std::nullopt,
       std::vector<std::string>{}},
      {"a limit of 0 refuses any other",
       {"CONTENT_LENGTH=1", "TABLOOM_MAX_BODY= 0 "},
       std::pair<std::uint64_t, std::uint64_t>{1, 0},
       std::nullopt},
      {"a limit beyond 64 bits saturates",
       {"CONTENT_LENGTH=3", "TABLOOM_MAX_BODY=99999999999999999999999"},
       std::nullopt,
       std::vector<std::string>{"a=1"}},
      {"a query string is never judged by the body limit",
       {"QUERY_STRING=q=1", over_default},
       std::nullopt,
       std::vector<std::string>{"q=1"}},
      {"a negative length is still no list", {"CONTENT_LENGTH=-20"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CFakeEnvironment env(c.env);
    CBodyPipe body("a=1");
    CCgiRequestIO io(env.Get(), body.ReadFd(), stdout);
    std::unique_ptr<CFormFieldList> fields;
    io.ReadFormData(fields);
    // A refused body still yields a list, which carries the refusal and its two numbers. A caller
    // can thus tell it from a request without form data, where the pointer is null.
    ASSERT_EQ(fields != nullptr, c.refused.has_value() || c.fields.has_value());
    if (!fields) continue;
    ASSERT_EQ(fields->IsBodyRefused(), c.refused.has_value());
    if (c.refused) {
      EXPECT_EQ(fields->GetAnnouncedBodyBytes(), c.refused->first);
      EXPECT_EQ(fields->GetBodyLimitBytes(), c.refused->second);
      // Code that looks only at the fields finds none, as with an empty form; the refusal has to
      // be asked for separately.
      EXPECT_EQ(fields->Size(), 0u);
      EXPECT_EQ(body.Rest(), "a=1");
    } else {
      EXPECT_EQ(DescribeFields(*fields), *c.fields);
    }
  }
}

// The limit is parsed more strictly than the length: ParseContentLength takes 12 from 12abc,
// whereas here 16M is not cut to 16, which would refuse nearly every form. Blanks around the
// number are accepted; a sign, a unit or an inner blank is not.
TEST(CgiRequestIOTest, ALimitThatIsNoWholeNumberLeavesTheDefault) {
  struct Case {
    const char* text;
    std::uint64_t limit;
  };
  const Case kCases[] = {
      {"1024", 1024},
      {" 7\t", 7},
      {"0", 0},
      {"", kDefaultMaxBodyBytes},
      {"   ", kDefaultMaxBodyBytes},
      {"-1", kDefaultMaxBodyBytes},
      {"+5", kDefaultMaxBodyBytes},
      {"16M", kDefaultMaxBodyBytes},
      {"1 000", kDefaultMaxBodyBytes},
      {"0x10", kDefaultMaxBodyBytes},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseMaxBody(c.text), c.limit);
  }
  // A null pointer stands for a variable that is not set.
  EXPECT_EQ(ParseMaxBody(nullptr), kDefaultMaxBodyBytes);
  // The table compares with the constant itself and would pass whatever its value, so the number
  // is pinned here.
  EXPECT_EQ(kDefaultMaxBodyBytes, 16u * 1024 * 1024);
}

TEST(CgiRequestIOTest, BodyLongerThanOneReadArrivesWhole) {
  // A body from a file arrives in one piece per read(2) call of the channel; a pipe would need
  // a second thread to feed it.
  const std::string value(300 * 1024, 'x');
  const std::string body = "f=" + value + "&g=1";
  CUniqueFd file(::memfd_create("body", MFD_CLOEXEC));
  ASSERT_TRUE(file.IsValid());
  ASSERT_EQ(::write(file.Get(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
  // Writing left the file position at the end. Without going back, the first read would report end
  // of file and the body would seem empty.
  ASSERT_EQ(::lseek(file.Get(), 0, SEEK_SET), 0);
  const std::string length = "CONTENT_LENGTH=" + std::to_string(body.size());
  CFakeEnvironment env({length});
  CCgiRequestIO io(env.Get(), file.Get(), stdout);
  std::unique_ptr<CFormFieldList> fields;
  io.ReadFormData(fields);
  ASSERT_NE(fields, nullptr);
  bool found = false;
  EXPECT_EQ(fields->Lookup("f", found), CString(value));
  // The last field lies behind the 307200 characters of the first, so finding it with its value
  // shows that the tail of the body was read and joined on correctly.
  EXPECT_EQ(fields->Lookup("g", found), CString("1"));
}

TEST(CgiRequestIOTest, ParseContentLengthSaturatesInsteadOfOverflowing) {
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  // The magnitude is capped at INT64_MAX and takes its sign afterwards, so the lowest result is
  // -INT64_MAX and INT64_MIN does not occur. The last entry is ten times 2 to the power 64:
  // arithmetic that wrapped around at 64 bits would turn it into 0, a believable length.
  const Case kCases[] = {
      {"26", 26},
      {"  -7", -7},
      {"+0", 0},
      {"12abc", 12},
      {"- 5", 0},
      {"", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", -INT64_MAX},
      {"184467440737095516160", INT64_MAX},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseContentLength(c.text), c.expected);
  }
}

TEST(CgiRequestIOTest, DocumentRootIsTranslatedPathWithoutPathInfo) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* root;
  };
  // The root is found by length alone, without comparing the text. In the first case 19 characters
  // less 11 leave the 8 of /srv/www; in the second 25 less 15 leave 10. A path info as long as the
  // path or longer gives an empty root, so the subtraction cannot go below zero.
  const Case kCases[] = {
      {"path info cut off the end",
       {"PATH_TRANSLATED=/srv/www/sub/y.html", "PATH_INFO=/sub/y.html"},
       "/srv/www"},
      {"as many characters as path info has, whatever they are",
       {"PATH_TRANSLATED=/srv/www/abcdefghijklmnop", "PATH_INFO=123456789012345"},
       "/srv/www/a"},
      {"no path info: the whole path", {"PATH_TRANSLATED=/srv/www/x.html"}, "/srv/www/x.html"},
      {"empty path info: the whole path", {"PATH_TRANSLATED=/srv/x", "PATH_INFO="}, "/srv/x"},
      {"no translated path, as in a batch run", {"PATH_INFO=/x.html"}, ""},
      {"path info longer than the path", {"PATH_TRANSLATED=/a", "PATH_INFO=/abc"}, ""},
      {"path info as long as the path", {"PATH_TRANSLATED=/abc", "PATH_INFO=/xyz"}, ""},
      {"nothing set", {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CFakeEnvironment env(c.env);
    // No body is read for a path, so there is no descriptor to give.
    const CCgiRequestIO io(env.Get(), -1, stdout);
    EXPECT_EQ(io.GetDocumentRoot(), c.root);
  }
}

// lighttpd and the direct FastCGI mappings name the template in SCRIPT_FILENAME and its URL path
// in SCRIPT_NAME, and set PATH_INFO and PATH_TRANSLATED only for a path after the template's
// (/x.html/extra), which is no page of the site.
TEST(CgiRequestIOTest, ScriptFilenameChannelTakesTheTemplateAndRootFromTheScriptVariables) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* path;
    const char* root;
  };
  // The root is SCRIPT_FILENAME shortened by the length of SCRIPT_NAME. A PATH_INFO that is not
  // empty and differs from SCRIPT_NAME leaves no template, though the root is still known. The
  // last case does set PATH_TRANSLATED, to show that this channel does not fall back on it.
  const Case kCases[] = {
      {"a template in a sub-folder",
       {"SCRIPT_FILENAME=/srv/www/sub/y.html", "SCRIPT_NAME=/sub/y.html"},
       "/srv/www/sub/y.html",
       "/srv/www"},
      {"a path after the template's: no template, and never the file it names",
       {"SCRIPT_FILENAME=/srv/www/x.html", "SCRIPT_NAME=/x.html", "PATH_INFO=/extra/bits",
        "PATH_TRANSLATED=/srv/www/extra/bits"},
       "",
       "/srv/www"},
      {"path info without SCRIPT_NAME is after the template too",
       {"SCRIPT_FILENAME=/srv/www/x.html", "PATH_INFO=/x.html"},
       "",
       "/srv/www/x.html"},
      {"the whole URL path as PATH_INFO and SCRIPT_NAME, as nginx may pass it",
       {"SCRIPT_FILENAME=/srv/www/x.html", "SCRIPT_NAME=/x.html", "PATH_INFO=/x.html"},
       "/srv/www/x.html",
       "/srv/www"},
      {"an empty PATH_INFO is none",
       {"SCRIPT_FILENAME=/srv/www/x.html", "SCRIPT_NAME=/x.html", "PATH_INFO="},
       "/srv/www/x.html",
       "/srv/www"},
      {"no SCRIPT_NAME: the whole path",
       {"SCRIPT_FILENAME=/srv/www/x.html"},
       "/srv/www/x.html",
       "/srv/www/x.html"},
      {"nothing set", {"PATH_TRANSLATED=/srv/www/x.html"}, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CFakeEnvironment env(c.env);
    CCgiRequestIO io(env.Get(), -1, stdout, TemplateVariable::kScriptFilename);
    // The old text must be gone in the cases that have no template; a call that merely left the
    // string alone would fail here.
    CString path = "stale";
    io.GetTranslatedPath(path);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(io.GetDocumentRoot(), c.root);
  }
}

TEST(CgiRequestIOTest, ReadCookiesParsesTheSnapshotsCookieHeader) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> cookies;  // after the one the list already held
  };
  // A header over the snapshot's limit is lost whole, not shortened. In the last case a=1 would
  // fit easily, but it goes together with the seven characters too many.
  const Case kCases[] = {
      {"not set: list unchanged", {"PATH_INFO=/x"}, {}},
      {"empty: list unchanged", {"HTTP_COOKIE="}, {}},
      {"cookies added in order", {"HTTP_COOKIE=a=1; b=2"}, {"a=1", "b=2"}},
      {"an incomplete cookie is dropped", {"HTTP_COOKIE=a=1;b"}, {"a=1"}},
      {"a header beyond the snapshot's limit is left out",
       {"HTTP_COOKIE=a=1; b=" + std::string(kMaxEnvValueBytes, 'v')},
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CFakeEnvironment env(c.env);
    CCgiRequestIO io(env.Get(), -1, stdout);
    CNameValueArray cookies;
    // The pair put in first shows that reading cookies appends: it must still stand at index 0
    // afterwards, and the loop below starts at 1 to pass over it.
    cookies.AddPair("held", "0");
    io.ReadCookies(cookies);
    std::vector<std::string> added;
    for (std::size_t i = 1; i < cookies.Size(); ++i) {
      added.push_back(cookies.At(i).Name()->str() + "=" + cookies.At(i).Value()->str());
    }
    EXPECT_EQ(added, c.cookies);
    EXPECT_EQ(cookies.At(0).Name(), CString("held"));
  }
}

TEST(CgiRequestIOTest, CookiesComeFromTheSnapshotAndThePathFromTheLiveEnvironment) {
  CFakeEnvironment env({"HTTP_COOKIE=a=1", "PATH_TRANSLATED=/srv/old.html"});
  CCgiRequestIO io(env.Get(), -1, stdout);
  // Both entries change after the channel was made. Seeing the old cookie below proves that the
  // snapshot holds its own copy of the text, and seeing the new path proves that the path is
  // looked up again.
  env.Replace(0, "HTTP_COOKIE=a=2");
  env.Replace(1, "PATH_TRANSLATED=/srv/new.html");

  CNameValueArray cookies;
  io.ReadCookies(cookies);
  CString value;
  ASSERT_TRUE(cookies.LookupValue("a", value));
  EXPECT_EQ(value, "1");

  CString path = "stale";
  io.GetTranslatedPath(path);
  EXPECT_EQ(path, "/srv/new.html");
}

TEST(CgiRequestIOTest, GetTranslatedPathEmptiesThePathWhenUnset) {
  CFakeEnvironment env({"PATH_INFO=/x.html"});
  CCgiRequestIO io(env.Get(), -1, stdout);
  CString path = "stale";
  io.GetTranslatedPath(path);
  EXPECT_EQ(path, "");
}

TEST(CgiRequestIOTest, LongVariablesStayWholeOutsideTheSnapshot) {
  // Only the snapshot has limits; the template path is read live and must never be cut.
  const std::string long_path = "/srv/" + std::string(kMaxEnvValueBytes + 100, 'p');
  CFakeEnvironment env({"PATH_TRANSLATED=" + long_path});
  CCgiRequestIO io(env.Get(), -1, stdout);
  CString path;
  io.GetTranslatedPath(path);
  EXPECT_EQ(path, CString(long_path));
  // Without PATH_INFO nothing is cut off, so the root equals the whole path and shows the full
  // length as well.
  EXPECT_EQ(io.GetDocumentRoot(), CString(long_path));
}

TEST(CgiRequestIOTest, SnapshotKeepsEveryEntryThatFitsInOrder) {
  const std::string max_name(kMaxEnvNameBytes, 'N');
  const std::string max_value(kMaxEnvValueBytes, 'v');
  CFakeEnvironment env({
      "B=2",
      "A=1=x",
      "EMPTY=",
      "NOEQUALS",
      max_name + "=name at the limit",
      max_name + "N=name past the limit",
      "VALUE_AT_LIMIT=" + max_value,
      "VALUE_PAST_LIMIT=" + max_value + "v",
  });
  const CCgiRequestIO io(env.Get(), -1, stdout);
  const CNameValueArray& snapshot = io.GetEnvironmentSnapshot();
  // Eight entries go in and two are left out, the name and the value that are each one character
  // over their limit. Entries past a limit are dropped, not cut, and the rest keep their order.
  ASSERT_EQ(snapshot.Size(), 6u);
  EXPECT_EQ(snapshot.At(0).Name(), CString("B"));
  // The entry is split at its first equals sign; later ones belong to the value.
  EXPECT_EQ(snapshot.At(1).Value(), CString("1=x"));
  // An entry with an empty value and one without an equals sign both keep their slots, but neither
  // counts as a whole pair.
  EXPECT_FALSE(snapshot.At(2).IsWhole());
  EXPECT_FALSE(snapshot.At(3).IsWhole());
  EXPECT_EQ(snapshot.DuplicateValue(max_name), CString("name at the limit"));
  EXPECT_EQ(snapshot.GetValueLength("VALUE_AT_LIMIT"), static_cast<long>(kMaxEnvValueBytes));
  // A length of -1 means that the name is not in the list, which differs from a shortened value:
  // that would report the limit.
  EXPECT_EQ(snapshot.GetValueLength("VALUE_PAST_LIMIT"), -1);
}

TEST(CgiRequestIOTest, WriteErrorPageWritesTheTextUnformattedAndFlushes) {
  CFakeEnvironment env({});
  CStreamCapture out;
  CCgiRequestIO io(env.Get(), -1, out.Get());
  // Text used as a printf format would read arguments that are not there, and %% would shrink to
  // one sign. The page has to come out character for character.
  io.WriteErrorPage("100% sure: %s %d %n%%");
  EXPECT_EQ(out.FlushedText(), "Content-type: text/html\n\n100% sure: %s %d %n%%");
}

// The status line stands between the content type and the empty line, on both kinds of
// response; the body is the same with and without it.
TEST(CgiRequestIOTest, ResponseStatusIsAHeaderLineAfterTheContentType) {
  struct Case {
    const char* name;
    HttpStatus status;
    const char* header;
  };
  const Case kCases[] = {
      {"none for a page", HttpStatus::kOk, "Content-type: text/html\n\n"},
      {"not found", HttpStatus::kNotFound, "Content-type: text/html\nStatus: 404 Not Found\n\n"},
      {"internal error", HttpStatus::kInternalServerError,
       "Content-type: text/html\nStatus: 500 Internal Server Error\n\n"},
  };
  // Each kind of response gets a channel and a stream of its own, so that the status set for one
  // and the header already written for it cannot influence the other. The status must be set
  // before the write, because it is part of the header.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CFakeEnvironment env({});
    CStreamCapture error_out;
    CCgiRequestIO error_io(env.Get(), -1, error_out.Get());
    error_io.SetResponseStatus(c.status);
    error_io.WriteErrorPage("<p>text</p>");
    EXPECT_EQ(error_out.FlushedText(), std::string(c.header) + "<p>text</p>");

    CStreamCapture page_out;
    CCgiRequestIO page_io(env.Get(), -1, page_out.Get());
    page_io.SetResponseStatus(c.status);
    page_io.WritePage(CTemplateDoc::FromText("<p>page</p>"));
    EXPECT_EQ(page_out.FlushedText(), std::string(c.header) + "<p>page</p>");
  }
}

TEST(CgiRequestIOTest, WritePageSendsTheBodyAfterTheHeaderOrToTheOutputFile) {
  struct Case {
    const char* name;
    const char* output_name;  // under the scratch folder; empty: none
    const char* expected_stdout;
    const char* expected_file;
    const char* expected_failure;  // after the output name; empty: written
  };
  // Standard output receives the header in all three cases, even when the body goes to a file or
  // is lost, so the web server still gets a complete response head. The folder named missing is
  // not created, which makes opening the file fail.
  const Case kCases[] = {
      {"no output name: the page follows the header", "",
       "Content-type: text/html\n\n<p>100% %s\n</p>\n", "", ""},
      {"output name: only the header on standard output", "page.html",
       "Content-type: text/html\n\n", "<p>100% %s\n</p>\n", ""},
      {"output file that cannot be made: the body is lost, and the channel knows",
       "missing/page.html", "Content-type: text/html\n\n", "", ": No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CScratchDir scratch;
    CTemplateDoc page;
    // The page consists of three elements, so the expected text also shows that they are written
    // in order with nothing between them. The percent signs must pass unchanged here too.
    for (const char* text : {"<p>", "100% %s\n", "</p>\n"}) {
      page.AppendElement(CTemplateElement(CString(text)));
    }
    const bool to_file = *c.output_name != '\0';
    if (to_file) {
      ASSERT_TRUE(page.SetOutputName(scratch.File(c.output_name)));
    }
    CFakeEnvironment env({});
    CStreamCapture out;
    CCgiRequestIO io(env.Get(), -1, out.Get());
    EXPECT_TRUE(io.GetPageWriteStatus().IsOk()) << "nothing has failed before a write";
    io.WritePage(page);
    EXPECT_EQ(out.FlushedText(), c.expected_stdout);
    if (to_file) {
      // In the failing case there is no file, and the empty text expected there stands for that.
      EXPECT_EQ(ReadWholeFile(scratch.File(c.output_name)), c.expected_file);
    }
    if (*c.expected_failure == '\0') {
      EXPECT_TRUE(io.GetPageWriteStatus().IsOk()) << io.GetPageWriteStatus().Message();
    } else {
      EXPECT_EQ(io.GetPageWriteStatus().Message().str(),
                "cannot write the page to " + scratch.File(c.output_name) + c.expected_failure);
    }
  }
}

TEST(CgiRequestIOTest, HeaderLinesOfThePageStandBetweenTheContentTypeAndTheEmptyLine) {
  const CScratchDir scratch;
  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "page to an output file" : "page to standard output");
    CTemplateDoc page = CTemplateDoc::FromText("<p>x</p>");
    page.AddHeaderLine("Set-Cookie: a=1");
    page.AddHeaderLine("Set-Cookie: b=2; Path=/");
    if (to_file) {
      ASSERT_TRUE(page.SetOutputName(scratch.File("page.html")));
    }
    CFakeEnvironment env({});
    CStreamCapture out;
    CCgiRequestIO io(env.Get(), -1, out.Get());
    io.WritePage(page);
    const std::string header =
        "Content-type: text/html\nSet-Cookie: a=1\nSet-Cookie: b=2; Path=/\n\n";
    // The added lines belong to the response, not to the page: with an output file they still go
    // to standard output, in the order they were added, and the file is left without them.
    EXPECT_EQ(out.FlushedText(), to_file ? header : header + "<p>x</p>");
  }
}

TEST(CgiRequestIOTest, WritePageReportsAnOutputStreamThatCannotBeWritten) {
  CTemplateDoc page = CTemplateDoc::FromText("<p>x</p>");
  // Writes to /dev/full fail with "No space left on device". A page this short fits into the
  // stream's buffer, so the failure appears only at the flush, and the channel has to check that
  // before it reports its status.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  CFakeEnvironment env({});
  CCgiRequestIO io(env.Get(), -1, full);
  io.WritePage(page);
  EXPECT_EQ(io.GetPageWriteStatus().Message().str(),
            "cannot write the page to its stream: No space left on device");

  // The next page is judged on its own.
  CStreamCapture out;
  CCgiRequestIO good(env.Get(), -1, out.Get());
  good.WritePage(page);
  EXPECT_TRUE(good.GetPageWriteStatus().IsOk());
  // Closed last, since the first channel was made with this stream.
  std::fclose(full);
}

// An output file that is the channel's own output (/dev/stdout in a batch run) is written
// through a descriptor of its own: the header must be out before the body.
TEST(CgiRequestIOTest, OutputFileThatIsTheOutputStreamGetsTheBodyAfterTheHeader) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  CUniqueFd reader(fds[0]);
  // From here on the stream owns the descriptor, and fclose closes it; that is why it is not put
  // into a CUniqueFd like the reading end.
  std::FILE* writer = ::fdopen(fds[1], "w");
  ASSERT_NE(writer, nullptr);
  CTemplateDoc page = CTemplateDoc::FromText("<p>body</p>");
  // Opening this name gives a second way into the same pipe that bypasses the stream's buffer. A
  // header still waiting in that buffer would arrive after the body.
  ASSERT_TRUE(page.SetOutputName("/dev/fd/" + std::to_string(fds[1])));
  CFakeEnvironment env({});
  CCgiRequestIO io(env.Get(), -1, writer);
  io.WritePage(page);
  EXPECT_TRUE(io.GetPageWriteStatus().IsOk()) << io.GetPageWriteStatus().Message();
  // The reading loop below ends only when the last writing end is closed, so this has to come
  // first. The text is short enough to wait in the pipe until then.
  std::fclose(writer);
  std::string received;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(reader.Get(), buffer, sizeof buffer)) > 0) received.append(buffer, got);
  EXPECT_EQ(received, "Content-type: text/html\n\n<p>body</p>");
}

// The channel of the process itself: the environment as the process has it.
TEST(CgiRequestIOTest, DefaultChannelReadsTheProcessEnvironment) {
  CScopedVariable query("QUERY_STRING", "id=7");  // so standard input is never read
  CScopedVariable cookie("HTTP_COOKIE", "c1=v1; c2=v 2");
  CScopedVariable translated("PATH_TRANSLATED", "/srv/www/sub/y.html");
  CScopedVariable info("PATH_INFO", "/sub/y.html");
  // Made only after the variables are set, because the snapshot is taken now; the changes made
  // further down must not reach the cookies.
  CCgiRequestIO io;
  EXPECT_EQ(io.GetDocumentRoot(), "/srv/www");

  std::unique_ptr<CFormFieldList> fields;
  io.ReadFormData(fields);
  ASSERT_NE(fields, nullptr);
  bool found = false;
  EXPECT_EQ(fields->Lookup("id", found), CString("7"));

  ::setenv("HTTP_COOKIE", "c1=changed", 1);
  ::setenv("PATH_TRANSLATED", "/srv/www/other.html", 1);
  CNameValueArray cookies;
  io.ReadCookies(cookies);
  CString value;
  ASSERT_TRUE(cookies.LookupValue("c2", value));
  EXPECT_EQ(value, "v 2");
  // The snapshot still has the first value although the process environment has changed since,
  // while the path read below follows the change.
  ASSERT_TRUE(cookies.LookupValue("c1", value));
  EXPECT_EQ(value, "v1");
  CString path;
  io.GetTranslatedPath(path);
  EXPECT_EQ(path, "/srv/www/other.html");
}

}  // namespace
