// Mail tags for tests: the names the test module gives the mail tag's strings, and a tag whose
// attributes hold exactly the given values (line breaks and inserted-value marks included,
// which no template text can hold but a substituted value can). Needs the template library.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "collections/cstring.h"
#include "resources/resource_strings.h"
#include "template/tag_attribute.h"
#include "template/template_doc.h"
#include "template/template_element.h"

inline void SetMailResourceNames() {
  SetResourceString(kResTagMail, "NOTIFY");
  SetResourceString(kResAttrMailSubject, "SUBJECT");
  SetResourceString(kResAttrMailServer, "SERVER");
  SetResourceString(kResAttrMailSender, "SENDER");
  SetResourceString(kResAttrMailRecipient, "RECIPIENT");
  SetResourceString(kResAttrMailText, "MESSAGE");
  SetResourceString(kResAttrMailFrom, "FROM");
  SetResourceString(kResAttrMailHeadFile, "HEADFILE");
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
