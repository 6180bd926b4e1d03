/*
 * Checks how AppendError turns a message and a template element into HTML error text. The message
 * goes in as it is; the element follows, escaped, between the marks of the tag or the brace form,
 * with password values replaced by asterisks. Elements are either parsed by ReadOneElement or
 * built straight from a text. Calls add to the text they are given, so the cases start with an
 * empty one unless joining is what they test.
 */
#include "substitution/element_error.h"

#include <gtest/gtest.h>

#include <string>

#include "substitution/substitution_test_support.h"

namespace {

// The string table is a member, so it is in place before a test body calls
// CurrentResourceStrings() and stays until the body has ended. Each test gets a new fixture, and
// with it a new failure record.
class AppendErrorTest : public testing::Test {
 protected:
  CScopedResourceStrings strings_{kRenderResourceStrings};
  CFailureRecord failures;
};

TEST_F(AppendErrorTest, ShowsTheElementBetweenTheMarksOfItsForm) {
  struct Case {
    const char* name;
    std::string element_text;
    ErrorForm form;
    std::string expected;
  };
  // Without a password the element is shown as it was written, so COLUMN=a gains no quotes. With
  // one it is rebuilt from its attributes: the double space shrinks to one, d becomes a quoted
  // value, and the password becomes eight asterisks whatever its length, even for none.
  const Case kCases[] = {
      {"tag form", "<FIELD COLUMN=a>", ErrorForm::kTag, "<B>m</B> &lt;FIELD COLUMN=a &gt;"},
      {"brace form restores the reference", "<FIELD X=1>", ErrorForm::kBrace,
       "<B>m</B>{FIELD X=1}"},
      {"element text is escaped", "<FIELD FORMFIELD=\"&lt;script&#62;&amp;\">", ErrorForm::kTag,
       "<B>m</B> &lt;FIELD FORMFIELD=&quot;&amp;lt;script&amp;#62;&amp;amp;&quot; &gt;"},
      {"password hidden, the tag written from its attributes",
       "<DATABASE  DATASOURCE=d Password=s3cret>", ErrorForm::kTag,
       "<B>m</B> &lt;DATABASE DATASOURCE=&quot;d&quot; Password=&quot;********&quot; &gt;"},
      {"every password attribute hidden", "<DATABASE PASSWORD='a' password=\"b\">",
       ErrorForm::kBrace,
       "<B>m</B>{DATABASE PASSWORD=&quot;********&quot; password=&quot;********&quot;}"},
      {"an empty password is hidden too", "<DATABASE PASSWORD>", ErrorForm::kTag,
       "<B>m</B> &lt;DATABASE PASSWORD=&quot;********&quot; &gt;"},
      {"a password name inside another value is no attribute", "<Q SQL='PASSWORD=x'>",
       ErrorForm::kTag, "<B>m</B> &lt;Q SQL='PASSWORD=x' &gt;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CString error_text;
    AppendError(CurrentResourceStrings(), "<B>m</B>", ReadOneElement(c.element_text), failures,
                error_text, c.form);
    EXPECT_EQ(error_text.str(), c.expected);
  }
}

// Elements of generated text: values of any bytes, and texts too short to have an inside.
TEST_F(AppendErrorTest, TextElementsShowTheirInsideEscaped) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The first and last characters are dropped as the element's own delimiters: "abc" leaves "b".
  // Texts of two characters or fewer leave nothing, and must not make the length negative.
  const Case kCases[] = {
      {"[<script>&\"]", "m{&lt;script&gt;&amp;&quot;}"},
      {"ab", "m{}"},
      {"", "m{}"},
      {"abc", "m{b}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    CString error_text;
    AppendError(CurrentResourceStrings(), "m", CTemplateElement(CString(c.text)), failures,
                error_text, ErrorForm::kBrace);
    EXPECT_EQ(error_text, c.expected);
  }
}

TEST_F(AppendErrorTest, TwoErrorsAreJoinedByTheSeparator) {
  CString error_text;
  AppendError(CurrentResourceStrings(), "first", ReadOneElement("<FIELD>"), failures, error_text,
              ErrorForm::kTag);
  AppendError(CurrentResourceStrings(), "second", ReadOneElement("<FIELD X=1>"), failures,
              error_text, ErrorForm::kBrace);
  // The separator goes in front of an error that finds text already there, so a single error has
  // none.
  EXPECT_EQ(error_text, "first &lt;FIELD &gt;<BR>second{FIELD X=1}");
}

TEST_F(AppendErrorTest, APasswordNeverReachesTheErrorText) {
  CTemplateElement element = ReadOneElement("<DATABASE DATASOURCE=\"d\" PASSWORD=\"hunter2\">");
  CString error_text;
  AppendError(CurrentResourceStrings(), "m", element, failures, error_text, ErrorForm::kTag);
  AppendError(CurrentResourceStrings(), "m", element, failures, error_text, ErrorForm::kBrace);
  // Both forms went into the same text, so one search covers both.
  EXPECT_EQ(error_text.view().find("hunter2"), std::string_view::npos) << error_text;
  EXPECT_EQ(element.GetAttributeValue("PASSWORD"), "hunter2");  // the element is untouched
}

}  // namespace
