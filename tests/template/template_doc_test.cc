/*
 * Tests a template document from loading to writing: text or a file is cut into elements, which
 * are walked, searched, replaced or removed, and then written to a stream or to a named output
 * file. The tables of elements and positions are run on both ways of loading, which must agree.
 * The walking tests depend on a cursor in the document that StartElements sets and NextElement
 * moves. Elements are handed out as copies, so changing one leaves the document as it was. Write
 * failures are checked by the message of the returned CStatus.
 */
#include "template/template_doc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "collections/inserted_text.h"
#include "support/bounded_child.h"
#include "support/element_reader.h"
#include "support/scratch_dir.h"
#include "support/special_files.h"
#include "support/stream_capture.h"

namespace {

using namespace std::string_literals;

// Put end to end, these texts give the input back, except for an unterminated tag or comment
// dropped at its end, so comparing them checks the cuts and the bytes at once.
std::vector<std::string> RawTexts(const CTemplateDoc& doc) {
  std::vector<std::string> texts;
  for (const CTemplateElement& element : doc.GetElements())
    texts.push_back(element.GetText().str());
  return texts;
}

// An element that is plain text has an empty tag name and appears as "" in the result.
std::vector<std::string> TagNames(const CElementList& list) {
  std::vector<std::string> names;
  for (const CTemplateElement& element : list) names.push_back(element.GetTagName().str());
  return names;
}

// What WriteDoc writes to the stream it is given.
std::string WrittenToStream(const CTemplateDoc& doc) {
  // WriteDoc must return the stream it was given even when the page goes to a file or cannot be
  // written. CaptureStream flushes before it reads, so this helper does not show whether WriteDoc
  // flushed.
  return CaptureStream([&doc](std::FILE* out) { EXPECT_EQ(doc.WriteDoc(out), out); });
}

// GoogleTest builds a new fixture object for each test, so the tests do not see each other's files
// and may reuse names such as "out.html".
class TemplateDocTest : public ::testing::Test {
 protected:
  CScratchDir scratch_;
};

TEST_F(TemplateDocTest, LoadingKeepsEveryByteButAnUnterminatedTagOrCommentAtTheEnd) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> elements;
  };
  // A tag ends at the first ">", even between quotes, and a "<" before a blank or at the very end
  // is text. What is unterminated at the end is dropped from its "<" on: "<B>x<I" keeps "<B>" and
  // "x". The comment closed by three hyphens counts as unterminated, so the "y<I>" after it goes
  // too.
  const Case kCases[] = {
      {"empty", "", {}},
      {"text only", "abc", {"abc"}},
      {"text after the last tag", "x<B>y", {"x", "<B>", "y"}},
      {"a page's final line break", "<HTML></HTML>\r\n", {"<HTML>", "</HTML>", "\r\n"}},
      {"a bare < is text", "<P>a < b</P>", {"<P>", "a < b", "</P>"}},
      {"a < at the end is text", "<P>x <", {"<P>", "x <"}},
      {"an unterminated comment at the end", "<B><!-- x", {"<B>"}},
      {"an unterminated tag at the end", "<B>x<I", {"<B>", "x"}},
      {"an odd hyphen run leaves the comment unterminated", "<B><!-- x --->y<I>", {"<B>"}},
      {"a > inside quotes", "<A HREF=\"a>b\">c</A>", {"<A HREF=\"a>", "b\">c", "</A>"}},
      {"CRLF lines",
       "<HTML>\r\n<!-- c -->\r\n<P>x</P>\r\n</HTML>",
       {"<HTML>", "\r\n", "<!-- c -->", "\r\n", "<P>", "x", "</P>", "\r\n", "</HTML>"}},
      {"NUL bytes kept", "a\0<B\0>\0\0<I>"s, {"a\0"s, "<B\0>"s, "\0\0"s, "<I>"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CTemplateDoc from_text = CTemplateDoc::FromText(c.input);
    // An empty input is loaded as well, with no elements. An empty list therefore does not mean
    // that loading failed; IsLoaded tells the two apart.
    EXPECT_TRUE(from_text.IsLoaded());
    EXPECT_EQ(RawTexts(from_text), c.elements);

    const CTemplateDoc from_file(CString(scratch_.Write("t.html", c.input)));
    EXPECT_TRUE(from_file.IsLoaded());
    EXPECT_EQ(RawTexts(from_file), c.elements);
  }
}

TEST_F(TemplateDocTest, EachElementKnowsTheLineAndColumnItBeganAt) {
  struct Case {
    const char* name;
    std::string input;
    // line:column of each element, in order
    std::vector<std::string> positions;
  };
  const Case kCases[] = {
      {"first element", "<B>", {"1:1"}},
      {"columns count bytes", "ab<B>\t<I>", {"1:1", "1:3", "1:6", "1:7"}},
      {"a line feed starts a line", "<B>\n<I>", {"1:1", "1:4", "2:1"}},
      {"CR LF counts one line", "<B>\r\n<I>\r\n<U>", {"1:1", "1:4", "2:1", "2:4", "3:1"}},
      {"a bare CR is part of its line", "<B>\r<I>", {"1:1", "1:4", "1:5"}},
      {"a tag spanning lines", "x\n<A\nHREF=a\n>\n<B>", {"1:1", "2:1", "4:2", "5:1"}},
      {"a comment spanning lines", "<!--\n\n-->y", {"1:1", "3:4"}},
      {"bytes above 127 are one column each", "\xC3\xA9<B>", {"1:1", "1:3"}},
      {"an ESC byte is one column",
       "a\x1B<B>\x1B\x1B<I>\n\x1B<U>",
       {"1:1", "1:3", "1:6", "1:8", "1:11", "2:2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both documents live in the initializer list, which lasts as long as the loop, so the
    // reference stays valid.
    for (const CTemplateDoc& doc : {CTemplateDoc::FromText(c.input),
                                    CTemplateDoc(CString(scratch_.Write("t.html", c.input)))}) {
      std::vector<std::string> positions;
      for (const CTemplateElement& element : doc.GetElements()) {
        positions.push_back(std::to_string(element.GetPosition().line) + ":" +
                            std::to_string(element.GetPosition().column));
      }
      EXPECT_EQ(positions, c.positions);
    }
  }
}

TEST_F(TemplateDocTest, ThePositionGoesWithCopiesAndRebuildsButNotWithGeneratedText) {
  CTemplateDoc doc = CTemplateDoc::FromText("x\n  <T A={a}>");
  ASSERT_EQ(doc.GetElements().size(), 2u);
  doc.StartElements();
  CTemplateElement element;
  ASSERT_TRUE(doc.NextElement(element));
  ASSERT_TRUE(doc.NextElement(element));
  const CSourcePosition expected{2, 3};
  EXPECT_EQ(element.GetPosition(), expected);
  ASSERT_TRUE(element.StartAttributes());
  CTagAttribute attribute;
  ASSERT_TRUE(element.NextAttribute(attribute));
  // The new value changes the raw text, but the position must go on naming the place in the
  // template.
  element.SetCurrentAttributeValue(CString("7"));
  EXPECT_EQ(element.GetPosition(), expected);
  const CTemplateDoc copied(doc.GetElements());
  EXPECT_EQ(copied.GetElements()[1].GetPosition(), expected);
  // Text made by the program has no place in a template, so its position is unknown, and appending
  // it to a page does not give it one.
  EXPECT_FALSE(CTemplateElement(CString("message")).GetPosition().IsKnown());
  CTemplateDoc page;
  page.AppendElement(CTemplateElement(CString("x")));
  EXPECT_FALSE(page.GetElements()[0].GetPosition().IsKnown());
}

TEST_F(TemplateDocTest, EngineTagsAfterALessThanInTheTextAreRead) {
  // If a "<" before a blank, "=" or a digit opened a tag, that tag would run to the next ">" and
  // swallow what lies between: "< b and 5 ..." would take "</P>" with it, and the lone "<" in the
  // loop would hide the second FIELD.
  const std::string text =
      "<P>if a < b and 5 <= 6, then 7<8:</P>\n"
      "<QUERY DATASOURCE=Default RESULT=items SQL='SELECT name FROM item WHERE id={id}'>\n"
      "<LOOP RESULT=items><FIELD COLUMN=name> < <FIELD COLUMN=price></LOOP>\n";
  const CTemplateDoc doc = CTemplateDoc::FromText(text);
  EXPECT_EQ(WrittenToStream(doc), text) << "nothing is lost";

  CTemplateElement query;
  ASSERT_TRUE(doc.FindElement("QUERY", query));
  EXPECT_EQ(query.GetAttributeValue("SQL"), "SELECT name FROM item WHERE id={id}");
  EXPECT_TRUE(query.HasBraceAttributes());
  CElementList fields;
  // With true the search covers the whole document and needs no walk, so it works on this const
  // document.
  ASSERT_TRUE(doc.CollectElements("FIELD", fields, true));
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].GetAttributeValue("COLUMN"), "price");
  // The lone "<" with its blanks is one text element, the "" between the two FIELD names; the
  // other "" entries are the paragraph's text and the line feeds.
  EXPECT_EQ(TagNames(doc.GetElements()),
            (std::vector<std::string>{"P", "", "/P", "", "QUERY", "", "LOOP", "FIELD", "", "FIELD",
                                      "/LOOP", ""}));
}

TEST_F(TemplateDocTest, FileThatCannotBeOpenedIsNotLoaded) {
  // A missing file, a folder and an empty path must end alike: not loaded, and without elements.
  for (const std::string& path : {scratch_.File("missing.html"), scratch_.Path(), std::string()}) {
    SCOPED_TRACE(path);
    const CTemplateDoc doc{CString(path)};
    EXPECT_FALSE(doc.IsLoaded());
    EXPECT_TRUE(doc.GetElements().empty());
  }
  // Loading must open for reading alone; a mode that creates files would leave an empty
  // missing.html behind.
  struct stat info;
  EXPECT_NE(stat(scratch_.File("missing.html").c_str(), &info), 0) << "must not be created";
}

// A template that is no regular file "cannot be opened": a FIFO nobody writes to would hold the
// request for ever, /dev/zero would be read until memory runs out. Each load runs in a child
// with a time limit, so a blocking open fails the test instead of hanging it.
TEST_F(TemplateDocTest, AnythingButARegularFileCannotBeOpened) {
  // The two endless devices are tried by their own paths too, because MakeSpecialFile reaches a
  // device through a symbolic link.
  std::vector<std::pair<std::string, std::string>> paths = {
      {"/dev/zero itself", "/dev/zero"}, {"/dev/urandom itself", "/dev/urandom"}};
  int n = 0;
  // The files are named by a counter, "0.html", "1.html" and so on, since a kind such as
  // "/dev/zero" has slashes and cannot be a file name.
  for (const std::string& kind : SpecialFileKinds()) {
    const std::string path = scratch_.File(std::to_string(n++).append(".html"));
    ASSERT_TRUE(MakeSpecialFile(kind, path)) << kind;
    paths.emplace_back(kind, path);
  }
  for (const auto& [name, path] : paths) {
    SCOPED_TRACE(name);
    // The lambda copies path under its own name because C++17 does not let a lambda capture a
    // structured binding directly.
    EXPECT_EQ(RunInBoundedChild([path = path] {
                const CTemplateDoc doc{CString(path)};
                return !doc.IsLoaded() && doc.GetElements().empty();
              }),
              "ok");
  }
  // A link to a regular file is read through.
  ASSERT_EQ(symlink(scratch_.Write("real.html", "<P>").c_str(), scratch_.File("l.html").c_str()),
            0);
  EXPECT_EQ(RawTexts(CTemplateDoc(CString(scratch_.File("l.html")))),
            std::vector<std::string>{"<P>"});
}

TEST_F(TemplateDocTest, LargeFileLoadsWhole) {
  std::string text;
  std::vector<std::string> expected;
  // The text runs have 0 to 599 bytes, so the cuts between elements fall at ever changing offsets
  // in about 1.5 million bytes; an error where one block read from the file meets the next would
  // show.
  for (int i = 0; i < 5000; ++i) {
    const std::string tag = "<TD CLASS=\"c" + std::to_string(i) + "\">";
    const std::string run(static_cast<std::size_t>(i % 600), 'x');
    text += tag + run;
    expected.push_back(tag);
    // At i = 0, 600, 1200 and so on the run is empty, and two tags side by side have no text
    // element between them.
    if (!run.empty()) expected.push_back(run);
  }
  text += "<END>";
  expected.push_back("<END>");
  const CTemplateDoc doc{CString(scratch_.Write("big.html", text))};
  EXPECT_EQ(RawTexts(doc), expected);
}

TEST_F(TemplateDocTest, CrlfTemplateIsWrittenBackByteForByte) {
  // The text mixes what a rewrite could lose: a CR LF inside a tag, an unquoted value, a byte
  // above 127, an entity and a comment with inner hyphens. No attribute is changed, so the tags
  // keep their raw text.
  const std::string text =
      "<HTML>\r\n<BODY BGCOLOR=\"#FFFFFF\"\r\n  TEXT=black>\r\n\tcaf\xE9 &amp;\r\n"
      "<!-- a -- b -->\r\n</BODY></HTML>";
  const CTemplateDoc doc{CString(scratch_.Write("crlf.html", text))};
  EXPECT_EQ(WrittenToStream(doc), text);

  CTemplateDoc to_file{CString(scratch_.File("crlf.html"))};
  // Once an output name is set, the page goes to that file instead of the stream.
  ASSERT_TRUE(to_file.SetOutputName(scratch_.File("out.html")));
  EXPECT_EQ(WrittenToStream(to_file), "") << "the given stream receives nothing";
  EXPECT_EQ(scratch_.Read("out.html"), text);
}

TEST_F(TemplateDocTest, OutputFileIsCreated0644WhateverTheUmaskOrReplaced) {
  const CTemplateDoc doc = CTemplateDoc::FromText("<P>page</P>");
  // Each case works on a copy of the document, so the output name of one does not reach the other.
  CTemplateDoc created = doc;
  ASSERT_TRUE(created.SetOutputName(scratch_.File("new.html")));
  // Under umask 077 a file opened with mode 0644 would come out as 0600, so the 0644 expected
  // below needs the mode to be set apart from the open. The umask belongs to the whole process and
  // is put back right after the write.
  const mode_t saved = umask(077);
  EXPECT_EQ(WrittenToStream(created), "");
  umask(saved);
  struct stat info;
  ASSERT_EQ(stat(scratch_.File("new.html").c_str(), &info), 0);
  // The mask 07777 drops the file type from st_mode and keeps the permission bits with setuid,
  // setgid and sticky.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(scratch_.Read("new.html"), "<P>page</P>");

  // An existing file is replaced and keeps its mode.
  const std::string old = scratch_.Write("old.html", std::string(100, 'o'));
  ASSERT_EQ(chmod(old.c_str(), 0600), 0);
  CTemplateDoc replaced = doc;
  ASSERT_TRUE(replaced.SetOutputName(old));
  EXPECT_EQ(WrittenToStream(replaced), "");
  EXPECT_EQ(scratch_.Read("old.html"), "<P>page</P>");
  ASSERT_EQ(stat(old.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A link at the output name that leads to nothing could make a run create a file wherever
// the link's owner chose.
TEST_F(TemplateDocTest, OutputNameThatIsALinkLeadingNowhereIsRefused) {
  CTemplateDoc doc = CTemplateDoc::FromText("<P>page</P>");
  const std::string target = scratch_.File("target.html");
  const std::string link = scratch_.File("link.html");
  // The target is not created, so the link exists while the path it leads to does not.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(doc.SetOutputName(link));
  const CStatus status = doc.WriteDocChecked(stdout);
  ASSERT_FALSE(status.IsOk());
  EXPECT_EQ(status.Message().str(), "cannot write the page to " + link +
                                        ": No such file or directory (the symbolic link leads "
                                        "to nothing)");
  // The refusal has to come before an open that creates files, since such an open would follow the
  // link and make the target.
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(TemplateDocTest, OutputFileThatCannotBeWrittenGetsNothingAndNeitherDoesTheStream) {
  CTemplateDoc doc = CTemplateDoc::FromText("<P>page</P>");
  const std::string missing = scratch_.File("no/such/folder/out.html");
  ASSERT_TRUE(doc.SetOutputName(missing));
  // A failed output file does not send the page to the stream instead: the caller's stream stays
  // empty, and the reason is found in the status of WriteDocChecked.
  EXPECT_EQ(WrittenToStream(doc), "");
  CStatus status = doc.WriteDocChecked(stdout);
  EXPECT_EQ(status.Message().str(),
            "cannot write the page to " + missing + ": No such file or directory");
  ASSERT_TRUE(doc.SetOutputName(scratch_.Path()));  // a folder
  EXPECT_EQ(WrittenToStream(doc), "");
  status = doc.WriteDocChecked(stdout);
  EXPECT_EQ(status.Message().str(),
            "cannot write the page to " + scratch_.Path() + ": Is a directory");
  // /dev/full can be opened, but writing to it fails with "No space left on device", so this error
  // arises after the open, unlike the two above.
  ASSERT_TRUE(doc.SetOutputName("/dev/full"));
  status = doc.WriteDocChecked(stdout);
  EXPECT_EQ(status.Message().str(), "cannot write the page to /dev/full: No space left on device");
}

TEST_F(TemplateDocTest, StreamThatCannotBeWrittenIsReported) {
  const CTemplateDoc doc = CTemplateDoc::FromText("<P>page</P>");
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // The 11 bytes of the page fit in the buffer of stdio, so the device refuses them only when the
  // stream is flushed. An honest status needs that flush before the result is judged.
  const CStatus status = doc.WriteDocChecked(full);
  std::fclose(full);
  ASSERT_FALSE(status.IsOk());
  EXPECT_EQ(status.Message().str(), "cannot write the page to its stream: No space left on device");

  // The stream's error flag keeps a failure of what the caller wrote before the page.
  std::FILE* read_only = std::fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  // Writing to a stream opened for reading fails and sets its error flag, as a lost header would.
  std::fputs("Content-type: text/html\n\n", read_only);
  // The document is empty, so it writes nothing that could fail; the error can come only from the
  // flag set before.
  const CStatus after_header = CTemplateDoc().WriteDocChecked(read_only);
  std::fclose(read_only);
  EXPECT_FALSE(after_header.IsOk());
}

// Values the engine inserted leave it unmarked, to the stream and to the output file alike.
TEST_F(TemplateDocTest, InsertedValuesAreWrittenWithoutTheirMarks) {
  CTemplateDoc doc;
  doc.AppendElement(CTemplateElement(CString("<p>")));
  // In the marked form "{" is ESC 0x01 and an ESC byte is ESC 0x02, so the element holds two more
  // bytes than the page shows.
  doc.AppendElement(CTemplateElement(MarkInsertedValue("{a} \x1B")));
  doc.AppendElement(CTemplateElement(CString("</p>")));
  EXPECT_EQ(WrittenToStream(doc), "<p>{a} \x1B</p>");
  ASSERT_TRUE(doc.SetOutputName(scratch_.File("out.html")));
  ASSERT_TRUE(doc.WriteDocChecked(stdout).IsOk());
  EXPECT_EQ(scratch_.Read("out.html"), "<p>{a} \x1B</p>");

  // Written piece by piece between the marks: each text as UnmarkInsertedValues gives it back,
  // whatever stands where (a mark first or last, marks side by side, an ESC that begins none).
  const std::string kTexts[] = {
      MarkInsertedValue("{x}").str() + MarkInsertedValue("\x1B{").str(),
      "\x1B\x02\x1B\x02{",
      "a\x1B",
      std::string("a\x1B") + "b\x1B\x01",
      std::string("\x1B\x03", 2),
      "\x1B\x1B\x03z",
  };
  // UnmarkInsertedValues is the measure here, so the writer and that function cannot drift apart
  // unnoticed. The fourth text is put together from two literals because a "b" right after \x1B
  // would be read as one more hexadecimal digit.
  for (const std::string& text : kTexts) {
    CTemplateDoc marked;
    marked.AppendElement(CTemplateElement(CString(text)));
    EXPECT_EQ(WrittenToStream(marked), UnmarkInsertedValues(text).str());
  }
}

TEST_F(TemplateDocTest, OutputNameHoldsAtMost255Characters) {
  CTemplateDoc doc;
  const std::string longest(255, 'n');
  EXPECT_TRUE(doc.SetOutputName(longest));
  EXPECT_EQ(doc.GetOutputName(), CString(longest));
  EXPECT_FALSE(doc.SetOutputName(longest + "n"));
  EXPECT_EQ(doc.GetOutputName(), CString(longest)) << "a refused name changes nothing";
  // The empty name is accepted, so a name set earlier can be taken back.
  EXPECT_TRUE(doc.SetOutputName(""));
  EXPECT_TRUE(doc.GetOutputName().IsEmpty());
}

TEST_F(TemplateDocTest, WalkAndCollectFromTheCursor) {
  CTemplateDoc doc = CTemplateDoc::FromText("<A><B><row><C><ROW><D><Row>");
  CElementList list;
  // With false the search begins at the cursor, and before StartElements there is none. The ROW
  // elements in the document do not count then.
  EXPECT_FALSE(doc.CollectElements("ROW", list, false)) << "no walk yet";

  ASSERT_TRUE(doc.StartElements());
  CTemplateElement element;
  ASSERT_TRUE(doc.NextElement(element));
  ASSERT_TRUE(doc.NextElement(element));
  EXPECT_EQ(element.GetTagName(), "B");

  // The cursor is at the third element, which counts.
  EXPECT_TRUE(doc.CollectElements("ROW", list, false));
  EXPECT_EQ(TagNames(list), (std::vector<std::string>{"row", "ROW", "Row"}));
  // This form takes three names and gives the matches in document order. A is missing because the
  // walk has passed it; with true, below, it is found again.
  EXPECT_TRUE(doc.CollectElements("a", "c", "d", list, false));
  EXPECT_EQ(TagNames(list), (std::vector<std::string>{"C", "D"}));
  EXPECT_TRUE(doc.CollectElements("a", "c", "d", list, true));
  EXPECT_EQ(TagNames(list), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_FALSE(doc.CollectElements("x", list, true));
  EXPECT_TRUE(list.empty()) << "the out list is emptied first";

  ASSERT_TRUE(doc.FindElement("c", element));
  EXPECT_EQ(element.GetTagName(), "C");
  ASSERT_TRUE(doc.NextElement(element));
  EXPECT_EQ(element.GetTagName(), "row") << "collecting and finding do not move the cursor";

  // The loop runs to the end, where NextElement returns false.
  while (doc.NextElement(element)) {
  }
  EXPECT_EQ(element.GetTagName(), "Row") << "the end leaves the out element unchanged";
  // From the end there is nothing left to collect, though the document holds three rows; a new
  // StartElements makes the walk possible again.
  EXPECT_FALSE(doc.CollectElements("ROW", list, false));
  EXPECT_TRUE(doc.StartElements());
}

TEST_F(TemplateDocTest, WalkHandsOutCopies) {
  CTemplateDoc doc = CTemplateDoc::FromText("<T A=1><U>");
  CTemplateElement element;
  ASSERT_TRUE(doc.StartElements());
  ASSERT_TRUE(doc.NextElement(element));
  ASSERT_TRUE(element.StartAttributes());
  CTagAttribute attribute;
  ASSERT_TRUE(element.NextAttribute(attribute));
  element.SetCurrentAttributeValue("2");
  // The search starts at the beginning and not at the cursor, which has already passed the tag. It
  // gives a new copy of the document's element, not the one changed above.
  ASSERT_TRUE(doc.FindElement("T", element));
  EXPECT_EQ(element.GetText(), "<T A=1>");
}

TEST_F(TemplateDocTest, ReplaceElementReplacesTheFirstMatchOnly) {
  CTemplateDoc doc = CTemplateDoc::FromText("<P><ERR><p><err CODE=2><P>");
  // Names are compared without regard to case, attributes do not matter, and each call takes one
  // match: the first replaces "<ERR>", the second "<err CODE=2>", and the third finds none and
  // changes nothing.
  doc.ReplaceElement("err", "first");
  EXPECT_EQ(RawTexts(doc),
            (std::vector<std::string>{"<P>", "first", "<p>", "<err CODE=2>", "<P>"}));
  doc.ReplaceElement("ERR", "second");
  EXPECT_EQ(RawTexts(doc), (std::vector<std::string>{"<P>", "first", "<p>", "second", "<P>"}));
  doc.ReplaceElement("ERR", "third");
  EXPECT_EQ(RawTexts(doc), (std::vector<std::string>{"<P>", "first", "<p>", "second", "<P>"}));
  CTemplateElement element;
  ASSERT_TRUE(doc.StartElements());
  ASSERT_TRUE(doc.NextElement(element));
  ASSERT_TRUE(doc.NextElement(element));
  // The replacement is a complete text element without a tag name, so a later call cannot match it
  // by name.
  EXPECT_TRUE(element.IsComplete());
  EXPECT_TRUE(element.GetTagName().IsEmpty());
}

TEST_F(TemplateDocTest, RemoveElementMatchesTheRawTextExactly) {
  CTemplateDoc doc = CTemplateDoc::FromText("<B><b><B x=1><B>");
  // The raw text must agree byte for byte: "<B x=1>" removes the third element, and "<B>" then
  // removes the first, leaving "<b>" because of its case and the last "<B>" because one call
  // removes one element.
  doc.RemoveElement(ReadOneElement("<B x=1>"));
  EXPECT_EQ(RawTexts(doc), (std::vector<std::string>{"<B>", "<b>", "<B>"}));
  doc.RemoveElement(ReadOneElement("<B>"));
  EXPECT_EQ(RawTexts(doc), (std::vector<std::string>{"<b>", "<B>"}));
  // One blank more makes "<B >" another text, so it matches nothing; neither does an unknown tag
  // or an incomplete element.
  doc.RemoveElement(ReadOneElement("<B >"));
  doc.RemoveElement(ReadOneElement("<I>"));
  CTemplateElement incomplete = ReadOneElement("<B");
  ASSERT_FALSE(incomplete.IsComplete());
  doc.RemoveElement(incomplete);
  EXPECT_EQ(RawTexts(doc), (std::vector<std::string>{"<b>", "<B>"}));
}

TEST_F(TemplateDocTest, RemovingDuringAWalkKeepsTheNextElement) {
  CTemplateDoc doc = CTemplateDoc::FromText("<A><B><C><D>");
  CTemplateElement element;
  ASSERT_TRUE(doc.StartElements());
  ASSERT_TRUE(doc.NextElement(element));
  // Two steps are done, so the cursor is at C, the third element.
  ASSERT_TRUE(doc.NextElement(element));
  // Taking A out moves the rest down by one: C goes from index 2 to 1. The cursor has to move with
  // it, or the next step would skip C and give D.
  doc.RemoveElement(ReadOneElement("<A>"));  // before the cursor
  ASSERT_TRUE(doc.NextElement(element));
  EXPECT_EQ(element.GetTagName(), "C");
  // D was the last element, so the cursor now stands at the end and the walk is over.
  doc.RemoveElement(ReadOneElement("<D>"));  // the one the cursor is at
  EXPECT_FALSE(doc.NextElement(element));
}

TEST_F(TemplateDocTest, AppendCopiesCompleteElementsOnly) {
  CTemplateDoc page;
  EXPECT_FALSE(page.IsLoaded());
  // An incomplete element is ignored without an error, and it does not turn the empty page into a
  // loaded one; the first element accepted does.
  page.AppendElement(ReadOneElement("<B"));
  page.AppendElement(CTemplateElement());
  EXPECT_FALSE(page.IsLoaded());
  EXPECT_TRUE(page.GetElements().empty());

  CTemplateElement element = ReadOneElement("<T A=1>");
  page.AppendElement(element);
  page.AppendElement(CTemplateElement(CString("text")));
  EXPECT_TRUE(page.IsLoaded());
  ASSERT_TRUE(element.StartAttributes());
  CTagAttribute attribute;
  ASSERT_TRUE(element.NextAttribute(attribute));
  // The change comes after the append, so the page shows it only if it shares data with the
  // element instead of holding a copy.
  element.SetCurrentAttributeValue("2");
  EXPECT_EQ(RawTexts(page), (std::vector<std::string>{"<T A=1>", "text"}));
  EXPECT_EQ(WrittenToStream(page), "<T A=1>text");
}

TEST_F(TemplateDocTest, ConstructedFromAListIsLoadedAndIndependent) {
  CElementList list{ReadOneElement("<A>"), CTemplateElement(CString("x"))};
  const CTemplateDoc doc(list);
  // Emptying the list shows that the document has its own elements.
  list.clear();
  EXPECT_TRUE(doc.IsLoaded());
  EXPECT_EQ(RawTexts(doc), (std::vector<std::string>{"<A>", "x"}));
  // A document made from an empty list counts as loaded, unlike one made without arguments.
  EXPECT_TRUE(CTemplateDoc(CElementList()).IsLoaded());
}

}  // namespace
