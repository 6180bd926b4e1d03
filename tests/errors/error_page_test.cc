/*
 * Checks which page a failed request shows and what happens to its error text. FindErrorPagePath
 * picks a path from the template's ERRORPAGE elements by error code, and BuildErrorPage loads that
 * page, falling back to vendor_error.html and then to the built-in page, which is the case that
 * writes the log. The tests read the page through Written and the log through Log, file modes and
 * folder listings. Both the log and the vendor page are found through the current directory, so
 * each test works in a scratch folder, and files left by one step are the starting point of the
 * next.
 */
#include "errors/error_page.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "collections/inserted_text.h"
#include "errors/failure_record.h"
#include "resources/resource_strings.h"
#include "support/scoped_current_dir.h"
#include "support/scoped_resource_strings.h"
#include "support/scratch_dir.h"
#include "support/stream_capture.h"

namespace {

namespace fs = std::filesystem;

// What WriteDoc writes: the bytes a response would carry.
std::string Written(const CTemplateDoc& doc) {
  return CaptureStream([&doc](std::FILE* out) { doc.WriteDoc(out); });
}

// Standard error of this process, while it lives, goes to a file.
class CStderrCapture {
 public:
  // Redirects descriptor 2 itself, so output is caught whether it goes through stderr or straight
  // to the descriptor. The flush comes first so that text buffered earlier still goes to the old
  // destination.
  explicit CStderrCapture(const std::string& path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Flushes before the old descriptor is put back; otherwise text still buffered would miss the
  // file. A test therefore has to end the capture's scope before it reads the file.
  ~CStderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  // A duplicate of the original descriptor 2, owned by this object and closed once it has been put
  // back.
  int saved_ = -1;
};

// Every test runs in a scratch folder as its current directory (the log and
// "vendor_error.html" are looked for there) with the shipped module's names.
class ErrorPageTest : public ::testing::Test {
 protected:
  std::string Log() const { return scratch_.Read(kErrorLogName); }
  // Looks at the name itself without following a link, so a link that points nowhere also counts
  // as a log.
  bool LogExists() const { return fs::exists(fs::symlink_status(scratch_.File(kErrorLogName))); }

  // Has to stay above cwd_, which is built from its path. Members are destroyed in reverse order,
  // so cwd_ goes while this object still exists.
  CScratchDir scratch_;
  const CScopedCurrentDir cwd_{scratch_.Path()};
  // The tests' templates spell these tag and attribute names literally, so a name changed here has
  // to be changed in them too.
  const CScopedResourceStrings strings_{{{kResSeparator, "<BR>"},
                                         {kResTagErrorPage, "ERRORPAGE"},
                                         {kResTagErrorText, "ERRORTEXT"},
                                         {kResAttrErrorFile, "FILE"},
                                         {kResAttrErrorCode, "CODE"},
                                         {kResAttrErrorFileRoot, "ROOTFILE"},
                                         {kResAttrStatus, "STATUS"}},
                                        CScopedResourceStrings::kNone};
};

TEST_F(ErrorPageTest, BuiltInPageIsTheFixedTextByteForByte) {
  const std::string kExpected =
      "<html><head><title>Database Access Error</title></head><body bgcolor=#FFFFFF><table "
      "width=100&#037; cellspacing=0 cellpadding=10 border=0 bgcolor=#C0C0C0><tr><td><table "
      "width=100&#037; cellspacing=0 cellpadding=10 border=1 bgcolor=#C0C0C0><tr><td><table "
      "width=100&#037; border=0 bgcolor=#C0C0C0><tr><td><font face=arial "
      "size=3><center><b>Database "
      "Access Error</b></center></font><br><center>Please try again.<form><input type=button "
      "name=OK value=OK OnClick=history.back()></form></center></td></tr></table></td></tr></"
      "table></td></tr></table></body></html>";
  EXPECT_EQ(std::string(kBuiltInErrorPage).size(), 557u);
  EXPECT_EQ(std::string(kBuiltInErrorPage), kExpected);
  // The page that is written is all of it: nothing the loader would drop.
  const auto page = BuildErrorPage(CurrentResourceStrings(),
                                   CTemplateDoc::FromText("<P>no error pages</P>"), "boom", "", 0);
  // With no ERRORPAGE element, no vendor page in the new scratch folder and an empty document
  // root, only the built-in page is left.
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Written(*page), kExpected);
}

// An element whose CODE equals the code wins wherever it stands. Failing that, the first element
// with a missing or empty CODE serves, and failing that the path is empty.
TEST_F(ErrorPageTest, PathOfTheElementThatServesTheCode) {
  struct Case {
    const char* name;
    const char* elements;
    std::int16_t code;
    const char* expected;
  };
  // Codes are compared as signed 16-bit numbers, and larger ones wrap instead of stopping at a
  // limit: 65636 - 65536 = 100, -65436 + 65536 = 100, and 18446744073709551716 is 2^64 + 100, so
  // also 100. CODE=none reads as 0, while CODE="" makes the element a default.
  const Case kCases[] = {
      {"two elements with the same code: the first",
       "<ERRORPAGE CODE=5 FILE=a><ERRORPAGE CODE=5 FILE=b>", 5, "a"},
      {"the code's element before a default one", "<ERRORPAGE FILE=d><ERRORPAGE CODE=5 FILE=a>", 5,
       "a"},
      {"another code falls to the default", "<ERRORPAGE CODE=5 FILE=a><ERRORPAGE FILE=d>", 7, "d"},
      {"an explicitly empty code is the default",
       "<ERRORPAGE CODE=5 FILE=a><ERRORPAGE CODE=\"\" FILE=d>", 7, "d"},
      {"the first of two defaults", "<ERRORPAGE FILE=d1><ERRORPAGE FILE=d2>", 7, "d1"},
      {"no element applies", "<ERRORPAGE CODE=5 FILE=a>", 7, ""},
      {"a code without digits reads as 0", "<ERRORPAGE CODE=none FILE=z><ERRORPAGE FILE=d>", 0,
       "z"},
      {"0 is not served by the default first", "<ERRORPAGE FILE=d><ERRORPAGE CODE=0 FILE=z>", 0,
       "z"},
      {"blanks, a sign, then digits up to another byte", "<ERRORPAGE CODE=\" \t+100px\" FILE=a>",
       100, "a"},
      {"a negative code", "<ERRORPAGE CODE=-1 FILE=a>", -1, "a"},
      {"low 16 bits: 65536 more", "<ERRORPAGE CODE=65636 FILE=a>", 100, "a"},
      {"low 16 bits: 65536 less", "<ERRORPAGE CODE=-65436 FILE=a>", 100, "a"},
      {"low 16 bits: 32768 is -32768", "<ERRORPAGE CODE=32768 FILE=a>", -32768, "a"},
      {"low 16 bits of a number beyond 64 bits", "<ERRORPAGE CODE=18446744073709551716 FILE=a>",
       100, "a"},
      {"a code of 100 is not 10", "<ERRORPAGE CODE=100 FILE=a>", 10, ""},
      {"names ignore case", "<errorpage code=5 file=a>", 5, "a"},
      {"the page file wins over the page under the root", "<ERRORPAGE CODE=5 FILE=a ROOTFILE=/b>",
       5, "a"},
      {"under the root: appended without a separator", "<ERRORPAGE ROOTFILE=/err/db.htm>", 3,
       "C:\\web/err/db.htm"},
      {"neither: the document root itself", "<ERRORPAGE CODE=3>", 3, "C:\\web"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CElementList elements;
    ASSERT_TRUE(CTemplateDoc::FromText(c.elements).CollectElements("ERRORPAGE", elements, true));
    // The root is joined to ROOTFILE as plain text: "C:\web" and "/err/db.htm" give
    // "C:\web/err/db.htm". An element with neither attribute yields the bare root, which differs
    // from the empty path of no match.
    EXPECT_EQ(FindErrorPagePath(CurrentResourceStrings(), elements, "C:\\web", c.code),
              CString(c.expected));
  }
}

TEST_F(ErrorPageTest, ChoosesTheTemplatesPageThenTheVendorPageThenTheBuiltInOneWithItsLog) {
  struct Case {
    const char* name;
    const char* error_pages;
    // Name and content of each file put into the scratch folder before the page is built.
    std::vector<std::pair<std::string, std::string>> files;
    std::int16_t code;
    std::string page;  // "builtin": the built-in page
    bool logged;
  };
  // Markup, an entity and braces together show that the error text goes into the page and the log
  // as it stands, without escaping.
  const std::string kText = "<B>Bad</B> &amp; {worse}";
  // Two placeholders, of which only the first is filled; the second stays in the written page as a
  // tag.
  const std::string kP100 = "<P>no rows: <ERRORTEXT> <ERRORTEXT></P>";
  const std::string kVendor = "<H1>Vendor</H1><errortext>";
  // In the row for the document root, CODE=0 matches but names no file, so the path found is the
  // root folder itself. That cannot be loaded as a page, and the vendor page takes over just as it
  // does for a missing file.
  const Case kCases[] = {
      {"no element, no vendor page", "", {}, 0, "builtin", true},
      {"no element, a vendor page",
       "",
       {{"vendor_error.html", kVendor}},
       0,
       "<H1>Vendor</H1>" + kText,
       false},
      {"the element for code 100, first placeholder only",
       "<ERRORPAGE CODE=100 FILE=p100.html>",
       {{"p100.html", kP100}, {"vendor_error.html", kVendor}},
       100,
       "<P>no rows: " + kText + " <ERRORTEXT></P>",
       false},
      {"a chosen page that cannot be opened: the vendor page",
       "<ERRORPAGE CODE=100 FILE=missing.html>",
       {{"vendor_error.html", kVendor}},
       100,
       "<H1>Vendor</H1>" + kText,
       false},
      {"a chosen page that cannot be opened, no vendor page",
       "<ERRORPAGE CODE=100 FILE=missing.html>",
       {},
       100,
       "builtin",
       true},
      {"a page without a placeholder is shown unchanged",
       "<ERRORPAGE FILE=plain.html>",
       {{"plain.html", "<P>Sorry.</P>"}},
       0,
       "<P>Sorry.</P>",
       false},
      {"a page under the document root",
       "<ERRORPAGE ROOTFILE=/err/db.htm>",
       {{"root/err/db.htm", "<I><ERRORTEXT></I>"}},
       0,
       "<I>" + kText + "</I>",
       false},
      {"the document root itself is no page",
       "<ERRORPAGE CODE=0>",
       {{"vendor_error.html", kVendor}},
       0,
       "<H1>Vendor</H1>" + kText,
       false},
      {"a code nobody serves, without a default",
       "<ERRORPAGE CODE=100 FILE=p100.html>",
       {{"p100.html", kP100}},
       0,
       "builtin",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The rows share one scratch folder. A vendor page or log left by the row before would change
    // which page is chosen or make the log check wrong.
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch_.Path())) {
      fs::remove_all(entry.path());
    }
    // Made for every row, so that the document root is a real folder even where the row puts no
    // page under it.
    fs::create_directories(scratch_.File("root"));
    for (const auto& [name, content] : c.files) scratch_.Write(name, content);
    const CTemplateDoc doc =
        CTemplateDoc::FromText(std::string("<HTML>") + c.error_pages + "<P>x</P></HTML>");

    const auto page = BuildErrorPage(CurrentResourceStrings(), doc, CString(kText),
                                     CString(scratch_.File("root")), c.code);

    ASSERT_NE(page, nullptr);
    EXPECT_EQ(Written(*page), c.page == "builtin" ? std::string(kBuiltInErrorPage) : c.page);
    // The log appears only in the rows that end at the built-in page; a site page already shows
    // the text, or was chosen to show none.
    EXPECT_EQ(LogExists(), c.logged);
    if (c.logged) {
      EXPECT_EQ(Log(), kText);
    }
  }
}

// The element chosen for the code gives its status to the site's page shown for it, its own or
// vendor_error.html in its place; the built-in page and a status no page may state get none.
TEST_F(ErrorPageTest, TheChosenElementsStatusGoesWithTheSitesPage) {
  scratch_.Write("none.html", "<P>none</P>");
  struct Case {
    const char* name;
    const char* error_pages;
    // Whether vendor_error.html exists for this row.
    bool vendor_page;
    // The status expected on the page; 0 means that none is stated.
    int status;
  };
  // Every row fails with code 100. In the default element's row CODE=5 does not match, so the
  // second element is chosen; its file x does not exist, and the vendor page is shown with that
  // element's 503. In the last row there is no vendor page either, so the 404 is dropped with the
  // built-in page.
  const Case kCases[] = {
      {"its own page", "<ERRORPAGE CODE=100 STATUS=404 FILE=none.html>", false, 404},
      {"blanks around the number", "<ERRORPAGE CODE=100 STATUS=\" 410 \" FILE=none.html>", false,
       410},
      {"no status", "<ERRORPAGE CODE=100 FILE=none.html>", false, 0},
      {"the other element's status is not this code's",
       "<ERRORPAGE CODE=5 STATUS=409 FILE=none.html><ERRORPAGE CODE=100 FILE=none.html>", false, 0},
      {"the default element's", "<ERRORPAGE CODE=5 FILE=none.html><ERRORPAGE STATUS=503 FILE=x>",
       true, 503},
      {"a redirect status is no page's", "<ERRORPAGE CODE=100 STATUS=302 FILE=none.html>", false,
       0},
      {"a text", "<ERRORPAGE CODE=100 STATUS=gone FILE=none.html>", false, 0},
      {"the built-in page", "<ERRORPAGE CODE=100 STATUS=404 FILE=missing.html>", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The file is set up or taken away on each round because the folder carries over from row to
    // row. Removing a file that is not there is no error.
    if (c.vendor_page) {
      scratch_.Write("vendor_error.html", "<P>vendor</P>");
    } else {
      fs::remove(scratch_.File("vendor_error.html"));
    }
    const auto page = BuildErrorPage(CurrentResourceStrings(),
                                     CTemplateDoc::FromText(c.error_pages), "e", "", 100);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->GetStatusCode(), c.status);
  }
}

TEST_F(ErrorPageTest, InsertedValuesKeepTheirMarksOnThePageAndLeaveThemInTheLog) {
  // Only the inserted value is marked, not the words before it, as in a message that quotes
  // request data.
  const CString marked = CString("no row for ") + MarkInsertedValue("{FIELD COLUMN=pw}").view();
  const std::string plain = "no row for {FIELD COLUMN=pw}";

  const auto builtin =
      BuildErrorPage(CurrentResourceStrings(), CTemplateDoc::FromText("<P>"), marked, "", 100);
  ASSERT_NE(builtin, nullptr);
  // Checked before the vendor page is written, since with that page in place the log would not be
  // written again.
  EXPECT_EQ(Log(), plain);

  scratch_.Write(kVendorErrorPageName, "<P><ERRORTEXT></P>");
  const auto vendor =
      BuildErrorPage(CurrentResourceStrings(), CTemplateDoc::FromText("<P>"), marked, "", 100);
  ASSERT_NE(vendor, nullptr);
  // Later substitutions over the page must still see the value's braces as data.
  ASSERT_EQ(vendor->GetElements().size(), 3u);
  // The elements are <P>, the text that replaced the placeholder, and </P>, so index 1 is the
  // inserted text. It must equal the marked form; the marks go only when the page is written, as
  // the next check shows.
  EXPECT_EQ(vendor->GetElements()[1].GetText(), marked);
  EXPECT_EQ(Written(*vendor), "<P>" + plain + "</P>");
}

TEST_F(ErrorPageTest, LogIsReplacedWholeAndALinkAtItsNameIsReplacedNotFollowed) {
  // Much longer than the new text, so an overwrite that did not drop the old content would leave a
  // tail of x behind "short".
  scratch_.Write(kErrorLogName, std::string(5000, 'x'));
  ASSERT_NE(BuildErrorPage(CurrentResourceStrings(), CTemplateDoc::FromText("<P>"), "short", "", 0),
            nullptr);
  EXPECT_EQ(Log(), "short");

  const std::string victim = scratch_.Write("victim.txt", "keep me");
  fs::remove(scratch_.File(kErrorLogName));
  fs::create_symlink(victim, scratch_.File(kErrorLogName));
  ASSERT_NE(
      BuildErrorPage(CurrentResourceStrings(), CTemplateDoc::FromText("<P>"), "planted", "", 0),
      nullptr);
  EXPECT_EQ(scratch_.Read("victim.txt"), "keep me");
  // The status is that of the name itself, so a regular file here means the link has gone, not
  // that its target is a file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scratch_.File(kErrorLogName))));
  EXPECT_EQ(Log(), "planted");

  // A link to a file yet to be written creates nothing where it points.
  fs::remove(scratch_.File(kErrorLogName));
  // The target does not exist, so an open that followed the link with permission to create would
  // make elsewhere.txt.
  fs::create_symlink(scratch_.File("elsewhere.txt"), scratch_.File(kErrorLogName));
  ASSERT_NE(BuildErrorPage(CurrentResourceStrings(), CTemplateDoc::FromText("<P>"), "again", "", 0),
            nullptr);
  EXPECT_FALSE(fs::exists(scratch_.File("elsewhere.txt")));
  EXPECT_EQ(Log(), "again");

  // Private to the server's user whatever the umask, and no temporary file stays behind.
  struct stat info {};
  ASSERT_EQ(::stat(scratch_.File(kErrorLogName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(FileNamesIn(scratch_.Path()), (std::vector<std::string>{kErrorLogName, "victim.txt"}));
}

// TABLOOM_ERROR_LOG=append: each failure is one record, its time first; past the size limit the
// log moves aside and begins anew; a link at its name is not written through.
TEST_F(ErrorPageTest, AnAppendedLogKeepsEveryFailureAndIsRotatedBySize) {
  // This setting is what separates these calls from the ones above, which replace the log each
  // time.
  const CFailureSettings append{.append_log = true};
  // Matches a UTC time such as 2001-02-03T04:05:06Z and the blank after it. Swapping it for "T "
  // lets the rest of the log be compared exactly.
  const std::regex record("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ");
  ASSERT_NE(BuildErrorPage(CurrentResourceStrings(), CTemplateDoc::FromText("<P>"), "first", "", 0,
                           append),
            nullptr);
  ASSERT_NE(BuildErrorPage(CurrentResourceStrings(), CTemplateDoc::FromText("<P>"),
                           "second<BR>line\ntwo", "", 0, append),
            nullptr);
  // Each record ends with a newline, and the <BR> and newline inside the error text are kept, so
  // one record may span several lines.
  EXPECT_EQ(std::regex_replace(Log(), record, "T "), "T first\nT second<BR>line\ntwo\n");
  struct stat info {};
  ASSERT_EQ(::stat(scratch_.File(kErrorLogName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A log of exactly the limit is already full: the next record starts a new file, and the old
  // bytes move unchanged to kOldErrorLogName.
  scratch_.Write(kErrorLogName, std::string(kMaxAppendedLogBytes, 'x'));
  ASSERT_NE(BuildErrorPage(CurrentResourceStrings(), CTemplateDoc::FromText("<P>"), "third", "", 0,
                           append),
            nullptr);
  EXPECT_EQ(std::regex_replace(Log(), record, "T "), "T third\n");
  EXPECT_EQ(scratch_.Read(kOldErrorLogName), std::string(kMaxAppendedLogBytes, 'x'));

  const std::string victim = scratch_.Write("victim.txt", "keep me");
  fs::remove(scratch_.File(kErrorLogName));
  fs::create_symlink(victim, scratch_.File(kErrorLogName));
  {
    // The inner block ends the capture, and with it flushes the file, before stderr.txt is read
    // below. The page must come back even though the record could not be written.
    const CStderrCapture captured(scratch_.File("stderr.txt"));
    ASSERT_NE(BuildErrorPage(CurrentResourceStrings(), CTemplateDoc::FromText("<P>"), "planted", "",
                             0, append),
              nullptr);
  }
  EXPECT_EQ(scratch_.Read("victim.txt"), "keep me");
  EXPECT_NE(scratch_.Read("stderr.txt").find("could not be written"), std::string::npos);
}

// The administrator may have opened an existing log to a group, or closed it further; a new
// one is the web server user's alone, whatever the umask.
TEST_F(ErrorPageTest, AnExistingLogKeepsItsModeAndOwnerAndANewOneIs0600) {
  const std::string log = scratch_.File(kErrorLogName);
  const std::string linked = scratch_.File("linked.txt");
  const struct {
    const char* what;
    int existing_mode;  // -1: no log; -2: a link at the name to a file of mode 0644
    mode_t expected;
  } cases[] = {
      {"no log", -1, 0600},
      {"a log a group reads", 0640, 0640},
      {"a log everyone reads", 0604, 0604},
      {"a log only read by its owner", 0400, 0400},
      {"a link to another file", -2, 0600},
  };
  for (const auto& c : cases) {
    // Removes the name only. When the row before left a link, its target stays and can be checked
    // after the loop.
    fs::remove(log);
    if (c.existing_mode == -2) {
      scratch_.Write("linked.txt", "other");
      // Set explicitly, because the mode of a newly written file depends on the umask.
      ASSERT_EQ(::chmod(linked.c_str(), 0644), 0);
      fs::create_symlink(linked, log);
    } else if (c.existing_mode >= 0) {
      scratch_.Write(kErrorLogName, "old text");
      ASSERT_EQ(::chmod(log.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    // This umask would turn a file created with 0600 into 0400 (0600 & ~0277), so the expected
    // modes come out only if they are set after creation. It holds for the whole process and is
    // put back at once, before a failed check can leave the test.
    const mode_t saved = ::umask(0277);
    const auto page =
        BuildErrorPage(CurrentResourceStrings(), CTemplateDoc::FromText("<P>"), "new text", "", 0);
    ::umask(saved);
    ASSERT_NE(page, nullptr) << c.what;
    struct stat info {};
    // lstat reports on the name itself, so in the link row the check that follows fails if the
    // link is still there.
    ASSERT_EQ(::lstat(log.c_str(), &info), 0) << c.what;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << c.what;
    EXPECT_EQ(info.st_mode & 07777, c.expected) << c.what;
    EXPECT_EQ(Log(), "new text") << c.what;
  }
  // The link's target must keep its content, although the log at the link's name was replaced.
  EXPECT_EQ(scratch_.Read("linked.txt"), "other");

  // Giving a file to another user takes root. The checks above have already run by now; for other
  // users only the ownership part is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to own a log for another user";
  scratch_.Write(kErrorLogName, "old text");
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(log.c_str(), 0640), 0);
  ASSERT_NE(
      BuildErrorPage(CurrentResourceStrings(), CTemplateDoc::FromText("<P>"), "root's text", "", 0),
      nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  // The process runs as root here, so a replaced log would belong to root unless owner and group
  // were carried over from the old one.
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(Log(), "root's text");
  EXPECT_EQ(FileNamesIn(scratch_.Path()), (std::vector<std::string>{"linked.txt", kErrorLogName}));
}

TEST_F(ErrorPageTest, LogThatCannotBeWrittenIsReportedInOneLineAndThePageStillReturned) {
  fs::create_directory(scratch_.File(kErrorLogName));  // rename cannot replace a folder
  // A second folder for the captured output, so that stderr.txt does not show up in the listing of
  // scratch_ below.
  const CScratchDir elsewhere;
  const std::string captured = elsewhere.File("stderr.txt");
  // Declared outside the block so that the page outlives the capture and can be checked after
  // stderr is back.
  std::unique_ptr<CTemplateDoc> page;
  {
    CStderrCapture capture(captured);
    page = BuildErrorPage(CurrentResourceStrings(), CTemplateDoc::FromText("<P>"),
                          "the secret error text", "", 0);
  }
  const std::string line = ReadWholeFile(captured);

  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Written(*page), kBuiltInErrorPage);
  // One line that names the log and the reason.
  EXPECT_EQ(line.rfind("tabloom: the error log tabloom_errors.txt could not be written (", 0), 0u)
      << line;
  EXPECT_NE(line.find("Is a directory)"), std::string::npos) << line;
  // The first newline has to be the last byte, which means exactly one complete line.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  // The error text itself must not reach standard error; the line speaks only of the log.
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  // The failed rename must leave no temporary file, and the folder in its way must still be there
  // and empty.
  EXPECT_EQ(FileNamesIn(scratch_.Path()), std::vector<std::string>{kErrorLogName});
  EXPECT_TRUE(fs::is_empty(scratch_.File(kErrorLogName)));
}

// Requests that fail at the same moment: whoever reads the log, during or after, finds one
// request's whole text, never a mix, a cut text or (once written) no log.
TEST_F(ErrorPageTest, ConcurrentRequestsLeaveOneWholeTextInTheLog) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  // Four texts of 200000 to 203000 bytes, each a single repeated letter. A cut text has a length
  // that fits none for its letter, and a mix holds more than one letter.
  std::vector<std::string> texts;
  for (int i = 0; i < kWriters; ++i)
    texts.emplace_back(200000 + 1000 * i, static_cast<char>('a' + i));

  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    // Each writer is a process of its own and leaves through _exit, which skips destructors and
    // exit handlers. A child therefore neither tears down the fixture it shares with the parent
    // nor flushes copied output buffers.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const CTemplateDoc doc = CTemplateDoc::FromText("<P>");
      for (int round = 0; round < kRounds; ++round) {
        if (!BuildErrorPage(CurrentResourceStrings(), doc, CString(texts[i]), "", 0)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }

  const auto is_whole = [&texts](const std::string& seen) {
    for (const std::string& text : texts) {
      if (seen == text) return true;
    }
    return false;
  };
  int reads = 0;
  int mixed = 0;
  bool seen_once = false;
  int failed_children = 0;
  // Starts above zero only to enter the loop, then is counted anew on each pass. The pass that
  // finds no child left still reads the log once before the loop ends.
  for (std::size_t running = children.size(); running > 0;) {
    running = 0;
    // Taken by reference: a finished child's entry becomes 0, so it is not waited for a second
    // time.
    for (pid_t& pid : children) {
      if (pid == 0) continue;
      int status = 0;
      // With WNOHANG a result of 0 means the child is still running, so the parent goes on to read
      // the log instead of blocking.
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ++running;
        continue;
      }
      // A child killed by a signal counts as failed too, as does one that got no page and left
      // with 1.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_children;
      pid = 0;
    }
    const std::string seen = Log();
    ++reads;
    // An empty read is accepted only until a text has been seen. After that it falls through to
    // is_whole and counts as mixed, since a replacement must never leave a moment without a log.
    if (seen.empty() && !seen_once) continue;
    seen_once = true;
    if (!is_whole(seen)) ++mixed;
  }
  EXPECT_EQ(failed_children, 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  EXPECT_TRUE(is_whole(Log()));
  // After 4 x 25 = 100 writes the log is the only file left, so no writer left a temporary file
  // behind.
  EXPECT_EQ(FileNamesIn(scratch_.Path()), std::vector<std::string>{kErrorLogName});
}

}  // namespace
