// tests/app: forms with file inputs, posted as browsers post them (multipart/form-data), run
// by the built binary as a web server runs it (and, as the fastcgi. twins, by a worker that
// serves request after request).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/odbc_fixture.h"
#include "support/process_fixture.h"
#include "support/process_run.h"
#include "support/scratch_dir.h"

namespace {

constexpr char kBoundary[] = "----formB0undary";

std::string TextPart(const std::string& name, const std::string& value) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"\r\n\r\n" + value + "\r\n";
}
std::string FilePart(const std::string& name, const std::string& filename,
                     const std::string& data) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"; filename=\"" + filename + "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n";
}
std::string End() { return std::string("--") + kBoundary + "--\r\n"; }

class UploadProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = CopyProgram(scratch_);
    std::filesystem::create_directories(uploads_);
    table_ = UniqueTableName("uploads");
    Sql("create table " + table_ + " (path varchar(300), name varchar(200))");
  }
  void TearDown() override { Sql("drop table " + table_); }

  std::string Sql(const std::string& sql) { return sql_.Run(sql); }

  // Posts `body` as a multipart form to `template_text`; `upload_dir` null sets no folder.
  CProcessRun Post(const std::string& template_text, const std::string& body,
                   const char* upload_dir) {
    const std::string page = scratch_.Write("www/page.html", template_text);
    CEnvironment env{{"GATEWAY_INTERFACE", "CGI/1.1"},
                     {"REQUEST_METHOD", "POST"},
                     {"CONTENT_TYPE", std::string("multipart/form-data; boundary=") + kBoundary},
                     {"CONTENT_LENGTH", std::to_string(body.size())},
                     {"PATH_INFO", "/page.html"},
                     {"PATH_TRANSLATED", page}};
    const CEnvironment odbc = OdbcTestEnvironment(scratch_.File("locks"));
    env.insert(env.end(), odbc.begin(), odbc.end());
    if (upload_dir != nullptr) env.emplace_back("TABLOOM_UPLOAD_DIR", upload_dir);
    return RunProcess({binary_}, TabloomEnvironment(env, scratch_.File("data")),
                      scratch_.File("work"), body);
  }

  CScratchDir scratch_;
  CDefaultSourceSql sql_{scratch_.File("locks")};
  std::string binary_;
  std::string table_;
  const std::string uploads_ = scratch_.File("uploads");
};

// Text parts are fields, repeated ones each by index; a file part's four fields describe the
// saved file; and the file is gone when the response has been written, in a worker as well.
TEST_F(UploadProcessTest, FieldsDescribeTheSavedFileWhichIsRemovedAtTheEnd) {
  const std::string body = TextPart("title", "Trip <1>") + TextPart("tag", "a") +
                           TextPart("tag", "b") + FilePart("doc", "../notes.txt", "hello file") +
                           End();
  const std::string tmpl =
      "<FIELD FORMFIELD=title>|<FIELD FORMFIELD=tag>|<FIELD FORMFIELD=tag INDEX=2>|"
      "<FIELD FORMFIELD=tag JOIN=,>|<FIELD FORMFIELD=doc.name>|<FIELD FORMFIELD=doc.type>|"
      "<FIELD FORMFIELD=doc.size>|<FIELD FORMFIELD=doc>";
  for (int request = 0; request < 2; ++request) {  // the second on the same worker
    SCOPED_TRACE(request);
    const CProcessRun run = Post(tmpl, body, uploads_.c_str());
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const std::string prefix =
        "Content-type: text/html\n\nTrip &lt;1&gt;|a|b|a,b|../notes.txt|"
        "text/plain|10|" +
        uploads_ + "/tabloom-upload-";
    EXPECT_EQ(run.stdout_text.substr(0, prefix.size()), prefix) << run.stdout_text;
    EXPECT_EQ(run.stdout_text.size(), prefix.size() + 32);
    EXPECT_TRUE(FileNamesIn(uploads_).empty());
  }
  // Nothing was written beside the folder: the sender's name is never a path.
  EXPECT_FALSE(std::filesystem::exists(scratch_.File("notes.txt")));
}

// A query that records a file's path keeps it (KEEPFILE), once it ran without error; a file it
// does not name, or one named by a query that failed, is removed.
TEST_F(UploadProcessTest, AQueryThatRecordsTheFileKeepsIt) {
  const std::string body =
      FilePart("photo", "cat.txt", "meow") + FilePart("other", "dog.txt", "woof") + End();
  const CProcessRun run =
      Post("<QUERY SQL=\"insert into " + table_ +
               " values ({FIELD FORMFIELD=photo}, {FIELD FORMFIELD=photo.name})\" KEEPFILE=photo>"
               "saved",
           body, uploads_.c_str());
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "Content-type: text/html\n\nsaved");
  const std::string path = Sql("select path from " + table_);
  ASSERT_EQ(FileNamesIn(uploads_).size(), 1u);
  EXPECT_EQ(path, uploads_ + "/" + FileNamesIn(uploads_)[0]);
  EXPECT_EQ(ReadWholeFile(path), "meow");
  EXPECT_EQ(Sql("select name from " + table_), "cat.txt");
  std::filesystem::remove(path);

  const CProcessRun failed = Post(
      "<QUERY SQL=\"insert into no_such_table values ({FIELD FORMFIELD=photo})\" "
      "KEEPFILE=photo>",
      body, uploads_.c_str());
  EXPECT_NE(failed.stdout_text.find("Database Access Error"), std::string::npos)
      << failed.stdout_text;
  EXPECT_TRUE(FileNamesIn(uploads_).empty());

  // A visitor's own text in the field, with no file input of that name: the query that would
  // record it as a saved file's path does not run.
  const CProcessRun forged =
      Post("<QUERY SQL=\"insert into " + table_ + " values ({FIELD FORMFIELD=photo}, 'x')\" " +
               "KEEPFILE=photo>",
           TextPart("photo", "/etc/passwd") + End(), uploads_.c_str());
  EXPECT_NE(forged.stdout_text.find("Database Access Error"), std::string::npos);
  // The query as written, or as rebuilt once a reference in it was substituted.
  const std::string log = ReadWholeFile(scratch_.File("work/tabloom_errors.txt"));
  EXPECT_TRUE(log.find("KEEPFILE=photo &gt;") != std::string::npos ||
              log.find("KEEPFILE=&quot;photo&quot;") != std::string::npos)
      << log;
  EXPECT_EQ(Sql("select count(*) from " + table_ + " where name = 'x'"), "0");
}

// In a transaction block the file is kept only when the block commits: a block undone by a
// later failing query leaves neither the row nor the file.
TEST_F(UploadProcessTest, ABlockKeepsItsFilesOnlyWhenItCommits) {
  const std::string body = FilePart("photo", "cat.txt", "meow") + End();
  const std::string insert = "<QUERY SQL=\"insert into " + table_ +
                             " values ({FIELD FORMFIELD=photo}, 'block')\" KEEPFILE=photo>";
  const CProcessRun undone =
      Post("<TRANSACTION DATASOURCE=Default>" + insert +
               "<QUERY SQL=\"insert into no_such_table values (1)\"></TRANSACTION>",
           body, uploads_.c_str());
  EXPECT_NE(undone.stdout_text.find("Database Access Error"), std::string::npos);
  EXPECT_EQ(Sql("select count(*) from " + table_), "0");
  EXPECT_TRUE(FileNamesIn(uploads_).empty());

  const CProcessRun committed = Post(
      "<TRANSACTION DATASOURCE=Default>" + insert + "</TRANSACTION>done", body, uploads_.c_str());
  EXPECT_EQ(committed.stdout_text, "Content-type: text/html\n\ndone") << committed.stderr_text;
  const std::string path = Sql("select path from " + table_);
  EXPECT_EQ(ReadWholeFile(path), "meow");
  EXPECT_EQ(FileNamesIn(uploads_).size(), 1u);
}

TEST_F(UploadProcessTest, RefusedBodiesGetTheirStatusAndALineOnStandardError) {
  struct Case {
    const char* name;
    std::string body;
    bool upload_dir;
    std::string head;
    std::string log;
  };
  const Case kCases[] = {
      {"a file and no upload folder", FilePart("f", "x.txt", "1") + End(), false,
       "Content-type: text/html\nStatus: 403 Forbidden\n\n",
       "-: code 0: request body not read: the form sends a file (field f), and TABLOOM_UPLOAD_DIR "
       "is not set\n"},
      {"no closing boundary", FilePart("f", "x.txt", "1"), true,
       "Content-type: text/html\nStatus: 400 Bad Request\n\n",
       "-: code 0: request body not read: the multipart body ends without its closing boundary\n"},
      {"a name that carries a header line",
       std::string("--") + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"a\nStatus: 302\"\r\n\r\nv\r\n" + End(),
       true, "Content-type: text/html\nStatus: 400 Bad Request\n\n",
       "-: code 0: request body not read: a part header holds a line break or a zero byte of its "
       "own\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CProcessRun run =
        Post("<FIELD FORMFIELD=f>", c.body, c.upload_dir ? uploads_.c_str() : nullptr);
    EXPECT_EQ(run.stdout_text.substr(0, c.head.size()), c.head) << run.stdout_text;
    EXPECT_NE(run.stdout_text.find("The request was not processed"), std::string::npos);
    EXPECT_NE(run.stderr_text.find(c.log), std::string::npos) << run.stderr_text;
    EXPECT_TRUE(FileNamesIn(uploads_).empty());
  }
}

}  // namespace
