// Elements read from a text exactly as the tokenizer reads a template, for tests of the
// template units.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "template/char_stream.h"
#include "template/template_element.h"
#include "template/tokenizer.h"

// The first element of `text`, complete or not.
inline CTemplateElement ReadOneElement(std::string_view text) {
  CCharStream stream(text);
  CTemplateElement element;
  ReadElement(stream, element);
  return element;
}

// The complete elements of `text` in order, up to the first that cannot be completed.
inline std::vector<CTemplateElement> ReadCompleteElements(std::string_view text) {
  CCharStream stream(text);
  std::vector<CTemplateElement> elements;
  for (;;) {
    CTemplateElement element;
    ReadElement(stream, element);
    if (!element.IsComplete()) return elements;
    elements.push_back(std::move(element));
  }
}

// The raw texts of those elements.
inline std::vector<std::string> ReadRawTexts(std::string_view text) {
  std::vector<std::string> texts;
  for (const CTemplateElement& element : ReadCompleteElements(text)) {
    texts.push_back(element.GetText().str());
  }
  return texts;
}
