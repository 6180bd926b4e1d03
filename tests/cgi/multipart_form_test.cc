/*
 * Builds multipart bodies by hand, passes them to BuildMultipartForm and checks the CFormFieldList
 * that comes back. TextPart and FilePart each write one part, and kEnd closes a body. The third
 * argument is the upload folder, null where a test expects nothing to be saved. Saved files belong
 * to the list and go with it unless KeepUploads was called, so the tests that save files build the
 * list in an inner scope and look at the folder again after the scope has ended.
 */
#include "cgi/multipart_form.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace {

// The boundary b0 must agree with the "--b0" that TextPart, FilePart and kEnd write; changing one
// means changing them all.
constexpr char kType[] = "multipart/form-data; boundary=b0";

// The line break after the value belongs to the next delimiter, not to the value, so parts can
// simply be joined with "+". The name goes in unescaped, so a quote in it would end the header's
// parameter early.
std::string TextPart(const std::string& name, const std::string& value) {
  return "--b0\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
// Every file part is sent as image/png, which is what the ".type" lookup expects. The data may
// hold zero bytes, as it is appended by length.
std::string FilePart(const std::string& name, const std::string& filename,
                     const std::string& data) {
  return "--b0\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: image/png\r\n\r\n" + data + "\r\n";
}
const std::string kEnd = "--b0--\r\n";

// Folds the outcomes of a lookup into one string, so that a failed comparison shows whether the
// name was missing, had no value or had another value.
std::string Value(const CFormFieldList& list, const char* name) {
  bool found = false;
  const std::optional<CString> value = list.Lookup(name, found);
  if (!found) return "(not found)";
  return value.has_value() ? value->str() : "(none)";
}

TEST(MultipartFormTest, TextPartsAreFieldsAndRepeatedOnesKeepEveryValue) {
  const CFormFieldList list = BuildMultipartForm(
      kType,
      TextPart("tag", "red") + TextPart("note", "two\r\nlines") + TextPart("tag", "blue") +
          TextPart("", "nameless") + TextPart("z", std::string("cut\0here", 8)) + kEnd,
      nullptr);
  ASSERT_FALSE(list.IsBodyRefused()) << list.GetRefusalReason().str();
  // Of two parts with one name, Lookup gives the first in the body; "blue" is reached through
  // LookupAll.
  EXPECT_EQ(Value(list, "tag"), "red");
  // As the urlencoded form gives a text area's line ends (%0D%0A), and a zero byte ends it.
  EXPECT_EQ(Value(list, "note"), "two\nlines");
  // The explicit length 8 (3 + 1 + 4) carries the zero byte into the body. Built from the bare
  // literal, the string would already end at "cut" and the check would prove nothing.
  EXPECT_EQ(Value(list, "z"), "cut");
  // No decoding: a multipart value is the bytes sent.
  EXPECT_EQ(Value(BuildMultipartForm(kType, TextPart("q", "a+b%41") + kEnd, nullptr), "q"),
            "a+b%41");
  const std::vector<std::optional<CString>> tags = list.LookupAll("tag");
  // Fatal, because the next lines index both elements.
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(*tags[0], "red");
  EXPECT_EQ(*tags[1], "blue");
  // A part with an empty name is dropped, yet the body around it is still accepted.
  EXPECT_TRUE(list.LookupAll("").empty());
  EXPECT_EQ(list.UploadCount(), 0u);
  EXPECT_FALSE(list.IsFileField("tag"));
}

TEST(MultipartFormTest, FileIsSavedUnderAGeneratedNameAndRemovedWithTheList) {
  const CScratchDir dir;
  // The uploads folder lies one level below the scratch folder, so a file written beside it would
  // show up in the last listing.
  const std::string folder = dir.Path() + "/uploads";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::string path;
  {
    const CFormFieldList list = BuildMultipartForm(
        kType, FilePart("photo", "../../etc/passwd", std::string("PNG\r\n\0bytes", 11)) + kEnd,
        folder.c_str());
    ASSERT_FALSE(list.IsBodyRefused()) << list.GetRefusalReason().str();
    path = Value(list, "photo");
    // rfind with position 0 can match at the start only, so this is a "starts with" test.
    ASSERT_EQ(path.rfind(folder + "/tabloom-upload-", 0), 0u) << path;
    // 1 for the slash, 15 for "tabloom-upload-" and 32 for the generated characters.
    EXPECT_EQ(path.size(), folder.size() + 1 + 15 + 32);
    EXPECT_EQ(Value(list, "photo.name"), "../../etc/passwd");  // text, never a path
    EXPECT_EQ(Value(list, "photo.type"), "image/png");
    EXPECT_EQ(Value(list, "photo.size"), "11");
    // Unlike a text value, the file keeps its "\r\n" and goes on past the zero byte: 3 + 2 + 1 + 5
    // = 11 bytes.
    EXPECT_EQ(ReadWholeFile(path), std::string("PNG\r\n\0bytes", 11));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(FileNamesIn(folder).size(), 1u);
  }
  // The list was destroyed at the brace above, and its file with it.
  EXPECT_TRUE(FileNamesIn(folder).empty());
  EXPECT_EQ(FileNamesIn(dir.Path()), std::vector<std::string>{"uploads"});  // nothing went beside
}

TEST(MultipartFormTest, KeptFilesStayAndOthersGo) {
  const CScratchDir dir;
  std::string kept;
  {
    const CFormFieldList list =
        BuildMultipartForm(kType, FilePart("a", "a.png", "1") + FilePart("b", "b.png", "2") + kEnd,
                           dir.Path().c_str());
    ASSERT_EQ(list.UploadCount(), 2u);
    EXPECT_TRUE(list.IsFileField("a") && list.IsFileField("b"));
    // The derived names such as "a.name" are ordinary text fields, not file fields.
    EXPECT_FALSE(list.IsFileField("a.name"));
    kept = Value(list, "a");
    list.KeepUploads("a");
    // A name without uploads changes nothing: the file of "b" still goes.
    list.KeepUploads("no such field");
  }
  // Cuts off the folder and its slash to leave the bare file name. Comparing the whole listing
  // proves both that "a" stayed and that "b" went.
  EXPECT_EQ(FileNamesIn(dir.Path()), std::vector<std::string>{kept.substr(dir.Path().size() + 1)});
}

TEST(MultipartFormTest, RefusalsLeaveNoFile) {
  const CScratchDir dir;
  using Refusal = CFormFieldList::Refusal;
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    // A plain pointer, so that a row can tell no setting (null) from an empty one.
    const char* folder;
    Refusal refusal;
  };
  // The rows below hold pointers into this string, so it must outlive the table.
  const std::string folder = dir.Path();
  const Case kCases[] = {
      {"a file and no upload folder", kType, FilePart("f", "x", "1") + kEnd, nullptr,
       Refusal::kNoUploadFolder},
      {"a file and an empty upload folder setting", kType, FilePart("f", "x", "1") + kEnd, "",
       Refusal::kNoUploadFolder},
      {"an upload folder that is not there", kType, FilePart("f", "x", "1") + kEnd,
       "/nonexistent/uploads", Refusal::kUploadNotSaved},
      {"a file saved, then a malformed part", kType, FilePart("f", "x", "1") + "--b0\r\n\r\n",
       folder.c_str(), Refusal::kMalformed},
      {"two files, neither kept", kType, FilePart("f", "x", "1") + FilePart("g", "y", "2") + kEnd,
       folder.c_str(), Refusal::kNone},
      // A visitor's text where a template reads a saved file's path or size.
      {"a text part of the file input's name", kType,
       TextPart("f", "/etc/passwd") + FilePart("f", "x", "1") + kEnd, folder.c_str(),
       Refusal::kMalformed},
      {"a text part of one of its fields' names", kType,
       FilePart("f", "x", "1") + TextPart("f.size", "0") + kEnd, folder.c_str(),
       Refusal::kMalformed},
      {"a file input named as another's field", kType,
       FilePart("f", "x", "1") + FilePart("f.name", "y", "2") + kEnd, folder.c_str(),
       Refusal::kMalformed},
      {"no boundary", "multipart/form-data", FilePart("f", "x", "1") + kEnd, folder.c_str(),
       Refusal::kMalformed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      const CFormFieldList list = BuildMultipartForm(c.content_type, c.body, c.folder);
      EXPECT_EQ(list.GetRefusal(), c.refusal) << list.GetRefusalReason().str();
      if (c.refusal != Refusal::kNone) {
        // A refusal also discards the fields read before the faulty part, so a caller cannot act
        // on half a form.
        EXPECT_EQ(list.Size(), 0u);
        EXPECT_EQ(list.GetRefusalReason().str().find('\n'), std::string::npos);
      }
    }
    // Runs after the list is gone, so it also covers the accepted row whose two files were not
    // kept. The rows share the folder, so a file left by one row would fail the later ones too.
    EXPECT_TRUE(FileNamesIn(folder).empty());
  }
  // A file input left empty sends no file: it needs no folder and saves nothing.
  const CFormFieldList empty = BuildMultipartForm(kType, FilePart("f", "", "") + kEnd, nullptr);
  ASSERT_FALSE(empty.IsBodyRefused());
  // The field exists with an empty path and size "0", so a template can tell an input left empty
  // from one that the form did not have.
  EXPECT_TRUE(empty.IsFileField("f"));
  EXPECT_EQ(Value(empty, "f"), "");
  EXPECT_EQ(Value(empty, "f.size"), "0");
}

}  // namespace
