// The attribute substitution pass: form and cookie references resolved before any database
// work, column references and loop bodies left for the renderer.
#include "engine/substitution_pass.h"

#include <gtest/gtest.h>

#include <string>

#include "collections/inserted_text.h"
#include "engine/engine_test_support.h"
#include "request/request.h"

namespace {

// Each test gets a fixture of its own, so cookies and error text added in one test do not reach
// the next.
class SubstitutionPassTest : public testing::Test {
 protected:
  SubstitutionPassTest() {
    // The form holds id=7, a field named empty that is present without a value, and v, whose
    // percent codes decode to {FIELD FORMFIELD=id}: a value that itself reads as a reference.
    request_.form = std::make_unique<CFormFieldList>("id=7&empty=&v=%7BFIELD%20FORMFIELD%3Did%7D");
  }

  // The pass over `text`; the first-pass document's text.
  std::string Pass(const std::string& text) {
    CTemplateDoc document = CTemplateDoc::FromText(text);
    // Taken before the pass runs, so that a change the pass makes to its input shows up in the
    // comparison below.
    const std::string before = DocumentText(document);
    (void)document.StartElements();
    CTemplateDoc output;
    RunSubstitutionPass(document, request_, output, error_);
    EXPECT_EQ(DocumentText(document), before);  // the template itself is not changed
    CTemplateElement rest;
    EXPECT_FALSE(document.NextElement(rest));  // and was walked to its end
    return DocumentText(output);
  }

  CScopedResourceStrings strings_{kEngineResourceStrings};
  CRequest request_;
  // Refers into request_, so a pair added through it is what the pass finds when it resolves a
  // cookie reference.
  CNameValueArray& cookies_ = request_.cookies;
  CString error_;
};

TEST_F(SubstitutionPassTest, ResolvesFormAndCookieReferencesOutsideLoopBodies) {
  cookies_.AddPair("c", "chips");
  cookies_.AddPair("tag", "<b>");
  struct Case {
    const char* name;
    const char* input;
    const char* output;
  };
  // In the nested loop row the first </LOOP> ends the copied body although two loops were opened.
  // The A before it keeps its reference, while the B after it becomes 7 even though another
  // </LOOP> follows.
  const Case kCases[] = {
      {"a form reference beside a column reference",
       "<A HREF=\"x?id={FIELD FORMFIELD=id};n={FIELD COLUMN=name}\">",
       "<A HREF=\"x?id=7;n={FIELD COLUMN=name}\">"},
      {"cookies, present and absent", "<A T=\"{FIELD COOKIE=c}/{FIELD COOKIE=none}\">",
       "<A T=\"chips/\">"},
      {"a form field without a value", "<A T=\"[{FIELD FORMFIELD=empty}]\">", "<A T=\"[]\">"},
      {"an element without braces is copied byte for byte", "<A  href = 'x'   TITLE=t >",
       "<A  href = 'x'   TITLE=t >"},
      {"text between tags is not substituted", "<P>{FIELD FORMFIELD=id}</P>",
       "<P>{FIELD FORMFIELD=id}</P>"},
      {"a loop body is copied unchanged, form fields and all",
       "<LOOP><A HREF=\"{FIELD FORMFIELD=id}\"></LOOP><B X=\"{FIELD FORMFIELD=id}\">",
       "<LOOP><A HREF=\"{FIELD FORMFIELD=id}\"></LOOP><B X=\"7\">"},
      {"the first loop end closes a loop start inside the body",
       "<LOOP><LOOP><A H=\"{FIELD FORMFIELD=id}\"></LOOP><B H=\"{FIELD FORMFIELD=id}\"></LOOP>",
       "<LOOP><LOOP><A H=\"{FIELD FORMFIELD=id}\"></LOOP><B H=\"7\"></LOOP>"},
      {"a loop start without a loop end: the rest is copied unchanged",
       "<B H=\"{FIELD FORMFIELD=id}\"><loop><A H=\"{FIELD FORMFIELD=id}\"><P>",
       "<B H=\"7\"><loop><A H=\"{FIELD FORMFIELD=id}\"><P>"},
      {"a choose tag's texts are page text: request values escaped there, and there only",
       "<CHOOSE VALUE=\"{FIELD COOKIE=tag}\" CASE=\"{FIELD COOKIE=tag}\" "
       "THEN=\"[{FIELD COOKIE=tag}]\" ELSE=\"{FIELD COOKIE=tag HTMLESCAPE=no}\">",
       "<CHOOSE VALUE=\"<b>\" CASE=\"<b>\" THEN=\"[&lt;b&gt;]\" ELSE=\"<b>\">"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Unmarked, as the page is written.
    EXPECT_EQ(UnmarkInsertedValues(Pass(c.input)), c.output);
    // One error_ serves all the rows and is not cleared between them. It stays empty because
    // neither an absent cookie nor a form field without a value counts as an error; both give
    // empty text.
    EXPECT_EQ(error_, "");
  }
}

TEST_F(SubstitutionPassTest, AMissingFormFieldIsReportedAndTheElementStillCopied) {
  // A reference that fails leaves nothing in its place, so a{...}b becomes ab and T becomes empty.
  // The pass carries on with the next attribute and the next element.
  EXPECT_EQ(UnmarkInsertedValues(
                Pass("<A H=\"a{FIELD FORMFIELD=nope}b\" T=\"{FIELD FORMFIELD=gone}\"><P>")),
            "<A H=\"ab\" T=\"\"><P>");
  // Messages gather in the order of the attributes, each quoting its reference in full, with <BR>
  // between them.
  EXPECT_EQ(error_, "no form field{FIELD FORMFIELD=nope}<BR>no form field{FIELD FORMFIELD=gone}");
}

// A value from the request is data: its braces reach the first-pass document marked, so the
// renderer's later substitutions cannot take them for a reference.
TEST_F(SubstitutionPassTest, ABraceInAFormValueIsNeverAReference) {
  CTemplateDoc document = CTemplateDoc::FromText("<A H=\"{FIELD FORMFIELD=v}\">");
  (void)document.StartElements();
  CTemplateDoc output;
  RunSubstitutionPass(document, request_, output, error_);
  ASSERT_EQ(output.GetElements().size(), 1u);
  const CString value = output.GetElements()[0].GetAttributeValue("H");
  // The value of v must hold no plain brace at this point, only marked ones. Had it been taken for
  // a reference, the next check would find 7 in place of the braces.
  EXPECT_EQ(value.view().find('{'), std::string_view::npos);
  EXPECT_EQ(UnmarkInsertedValues(value), "{FIELD FORMFIELD=id}");
  EXPECT_EQ(error_, "");
}

}  // namespace
