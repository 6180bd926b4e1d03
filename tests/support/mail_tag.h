// Mail tags for tests: the names the test module gives the mail tag's strings, and a tag whose
// attributes hold exactly the given values (line breaks and inserted-value marks included,
// which no template text can hold but a substituted value can). Needs the template library.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "collections/cstring.h"
#include "resources/resource_strings.h"
#include "template/tag_attribute.h"
#include "template/template_doc.h"
#include "template/template_element.h"

// For a test, through CScopedResourceStrings (support/scoped_resource_strings.h).
inline const std::map<int, std::string> kMailResourceStrings = {
    {kResTagMail, "NOTIFY"},
    {kResAttrMailSubject, "SUBJECT"},
    {kResAttrMailServer, "SERVER"},
    {kResAttrMailSender, "SENDER"},
    {kResAttrMailRecipient, "RECIPIENT"},
    {kResAttrMailText, "MESSAGE"},
    {kResAttrMailFrom, "FROM"},
    {kResAttrMailHeadFile, "HEADFILE"},
};

// For a helper program of its own, which has nothing to restore.
inline void SetMailResourceNames() {
  for (const auto& [id, text] : kMailResourceStrings) SetResourceString(id, text);
}

using CMailAttributes = std::vector<std::pair<std::string, std::string>>;

// A NOTIFY tag with the attributes in this order, each set to its value the way the field
// substitution sets a value.
inline CTemplateElement MailTag(const CMailAttributes& attributes) {
  std::string text = "<NOTIFY";
  for (const auto& attribute : attributes) text += " " + attribute.first + "=x";
  text += ">";
  CTemplateElement element = CTemplateDoc::FromText(text).GetElements().at(0);
  CTagAttribute attribute;
  element.StartAttributes();
  for (std::size_t i = 0; element.NextAttribute(attribute); ++i) {
    element.SetCurrentAttributeValue(CString(attributes.at(i).second));
  }
  return element;
}
