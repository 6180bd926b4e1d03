// The template check: one walk over the elements, in template order, with the state the
// engine and the renderer keep (an open loop, an open block, the result-set names so far).
#include "check/template_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <optional>

#include "collections/cstring.h"
#include "collections/inserted_text.h"
#include "resources/resource_strings.h"
#include "substitution/field_substitution.h"
#include "template/attribute_reader.h"
#include "template/template_doc.h"
#include "template/template_element.h"

namespace {

// The tags of the engine and the renderer, with the attributes each reads. Names are resource
// strings; a few attribute names are fixed (the cookie's, and COOKIE and FORMAT of a field).
struct CTagNames {
  // A resource string id, not a text: the name a template writes is looked up in the string table
  // at each comparison.
  int tag;
  std::array<int, 12> attributes;  // 0 ends the list
  // Unused slots are null, as the empty braces in the table leave them.
  std::array<const char*, 5> fixed_attributes;
};
// An attribute left out here is reported only when it looks like a misspelling of a listed one. A
// tag left out is treated as an unknown tag, so its elements get none of the checks tied to its
// id. The order decides which name is suggested when several are equally near.
constexpr CTagNames kTagNames[] = {
    {kResTagQuery,
     {kResAttrSql, kResAttrResult, kResAttrDataSource, kResAttrUser, kResAttrPassword,
      kResAttrRunIf, kResAttrChooseText, kResAttrEmptyOk, kResAttrKeepFile},
     {}},
    {kResTagDatabase, {kResAttrDataSource, kResAttrUser, kResAttrPassword}, {}},
    {kResTagBlockBegin, {kResAttrDataSource, kResAttrUser, kResAttrPassword}, {}},
    {kResTagBlockEnd, {}, {}},
    {kResTagErrorPage,
     {kResAttrErrorCode, kResAttrErrorFile, kResAttrErrorFileRoot, kResAttrStatus},
     {}},
    {kResTagErrorText, {}, {}},
    {kResTagField,
     {kResAttrColumn, kResAttrResult, kResAttrFormField, kResAttrAdvance, kResAttrEscapeHtml,
      kResAttrDoubleQuotes, kResAttrEscape, kResAttrRowCount, kResAttrCookieDecode,
      kResAttrFieldIndex, kResAttrFieldJoin},
     {"COOKIE", "FORMAT"}},
    {kResTagLoop, {}, {}},
    {kResTagLoopEnd, {}, {}},
    {kResTagScript, {}, {}},
    {kResTagCookie,
     {kResAttrCookieMaxAge, kResAttrHttpOnly, kResAttrSameSite, kResAttrCookieEncode},
     {"NAME", "VALUE", "DOMAIN", "PATH", "SECURE"}},
    {kResTagChoose,
     {kResAttrChooseValue, kResAttrChooseCase, kResAttrChooseText, kResAttrChooseDefault},
     {}},
    {kResTagMail,
     {kResAttrMailSubject, kResAttrMailServer, kResAttrMailSender, kResAttrMailRecipient,
      kResAttrMailText, kResAttrMailFrom, kResAttrMailHeadFile},
     {}},
    {kResTagResponse, {kResAttrStatus, kResAttrContentType}, {}},
    {kResTagRedirect, {kResAttrLocation, kResAttrStatus, kResAttrRunIf, kResAttrChooseText}, {}},
};

std::string Name(const CResourceStringTable& strings, int id) { return strings.Get(id).str(); }

// The pointer is into the static table and stays valid. Null means that the tag belongs to neither
// the engine nor the renderer.
const CTagNames* FindTag(const CResourceStringTable& strings, std::string_view name) {
  for (const CTagNames& tag : kTagNames) {
    if (EqualsIgnoreCase(name, strings.Get(tag.tag).view())) return &tag;
  }
  return nullptr;
}

// Zeros and nulls are skipped as padding, so the lists may be shorter than their arrays.
std::vector<std::string> AttributeNames(const CResourceStringTable& strings, const CTagNames& tag) {
  std::vector<std::string> names;
  for (int id : tag.attributes) {
    if (id != 0) names.push_back(Name(strings, id));
  }
  for (const char* name : tag.fixed_attributes) {
    if (name != nullptr) names.emplace_back(name);
  }
  return names;
}

// A name within this distance of a known one, and not that name, is taken for a misspelling:
// one edit in a short name, two in a longer one. HTML's own names are all further away.
bool IsNearMiss(std::string_view name, std::string_view known) {
  const std::size_t distance = NameDistance(name, known);
  // The shorter of the two names sets the limit. "DOMIAN" is two edits from "DOMAIN" and is
  // reported; "PAHT" is two edits from "PATH" and is not, because a four-letter name allows one.
  const std::size_t limit = std::min(name.size(), known.size()) <= 4 ? 1 : 2;
  // Distance 0 is the known name itself, perhaps in other letter case, and no misspelling.
  return distance > 0 && distance <= limit;
}

// One attribute as it stands in a tag's raw text.
struct CRawAttribute {
  // The two views point into the raw text of the element, which must outlive them. The offsets
  // count from the tag's "<", as PositionAt expects.
  std::string_view name;
  std::size_t name_offset = 0;
  // Stays 0 when the attribute has no "=".
  std::size_t value_offset = 0;  // of the value's first byte, after any quote
  std::string_view value;        // as written, undecoded
  bool quoted = false;
  bool closed = true;  // a quoted value found its closing quote before the tag's ">"
};

// The attributes of `raw` (a tag's raw text), read as the attribute reader reads them.
std::vector<CRawAttribute> ScanAttributes(std::string_view raw, std::size_t name_end) {
  std::vector<CRawAttribute> out;
  std::size_t i = name_end;
  // Requires a non-empty text that ends in ">". The blanks and names before it are scanned up to
  // this point only.
  const std::size_t end = raw.size() - 1;  // the ">"
  for (;;) {
    while (i < end && IsWhiteSpace(raw[i])) ++i;
    // Whatever is not a letter where a name should start ends the scan, so attributes after a
    // stray "/" or quote are not seen.
    if (i >= end || !IsLetter(raw[i])) break;
    CRawAttribute attribute;
    attribute.name_offset = i;
    while (i < end && IsNameChar(raw[i])) ++i;
    attribute.name = raw.substr(attribute.name_offset, i - attribute.name_offset);
    // j looks ahead for the "=" while i stays at the end of the name. In "A B=1" the byte found
    // after A is the B, so A is stored without a value and the next round starts from i and reads
    // B.
    std::size_t j = i;
    while (j < end && IsWhiteSpace(raw[j])) ++j;
    if (j < end && raw[j] == '=') {
      ++j;
      while (j < end && IsWhiteSpace(raw[j])) ++j;
      if (j < raw.size() && (raw[j] == '"' || raw[j] == '\'')) {
        const char quote = raw[j];
        attribute.quoted = true;
        attribute.value_offset = j + 1;
        const std::size_t close = raw.find(quote, j + 1);
        attribute.closed = close != std::string_view::npos;
        // An unclosed value takes the rest of the raw text, the closing ">" included.
        const std::size_t value_end = attribute.closed ? close : raw.size();
        attribute.value = raw.substr(j + 1, value_end - j - 1);
        i = attribute.closed ? close + 1 : raw.size();
      } else {
        attribute.value_offset = j;
        std::size_t k = j;
        while (k < end && !IsValueEnd(raw[k])) ++k;
        attribute.value = raw.substr(j, k - j);
        i = k;
      }
    }
    out.push_back(attribute);
    // After an unclosed quote the whole tag has been consumed and no further attribute can follow.
    if (!attribute.closed) break;
  }
  return out;
}

// The place of the byte at `offset` of the element's raw text (in the engine's form, where an
// ESC byte of the template is two).
CSourcePosition PositionAt(const CTemplateElement& element, std::size_t offset) {
  CSourcePosition position = element.GetPosition();
  const std::string_view raw = element.GetText().view().substr(0, offset);
  const std::size_t newline = raw.rfind('\n');
  const std::size_t line_part_start = newline == std::string_view::npos ? 0 : newline + 1;
  // Counted after unmarking, so that an ESC byte, doubled in the engine's form, counts as the one
  // column it takes in the template.
  const auto columns =
      static_cast<std::uint32_t>(UnmarkInsertedValues(raw.substr(line_part_start)).Length());
  if (newline == std::string_view::npos) {
    position.column += columns;
  } else {
    position.line += static_cast<std::uint32_t>(std::count(raw.begin(), raw.end(), '\n'));
    // Columns start at 1, and the text after the line feed starts a new count, so the element's
    // own column plays no part.
    position.column = columns + 1;
  }
  return position;
}

// Makes an excerpt for a message: bytes below 0x20 become spaces, and "..." marks a cut. The limit
// is in bytes and does not include the dots.
std::string Shown(std::string_view text, std::size_t max_bytes = 60) {
  std::string out;
  for (const char c : text.substr(0, max_bytes)) {
    out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
  if (text.size() > max_bytes) out += "...";
  return out;
}

std::string At(const CSourcePosition& position) { return "line " + std::to_string(position.line); }

// stat follows links, so a link to a file counts as the file. A failure of whatever kind, a
// missing folder or no permission, gives false just as a missing file does.
bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The field references of a text: each "{FIELD ...}" read as the tag it stands for.
std::vector<CTemplateElement> FieldReferences(const CResourceStringTable& strings,
                                              std::string_view text) {
  std::vector<CTemplateElement> out;
  for (std::size_t open = text.find('{'); open != std::string_view::npos;
       open = text.find('{', open + 1)) {
    if (!StartsFieldReference(strings, text, open)) continue;
    const std::size_t close = text.find('}', open + 1);
    // With no "}" ahead of this reference, none is ahead of a later one either, so the search can
    // stop.
    if (close == std::string_view::npos) break;
    // Swapping the braces for "<" and ">" lets the template parser read the attributes, so a
    // reference and a real tag are read by the same rules.
    std::string tag = "<";
    tag += text.substr(open + 1, close - open - 1);
    tag += ">";
    const CTemplateDoc read = CTemplateDoc::FromText(tag);
    // The element is copied out because the small document it comes from is gone at the end of the
    // round.
    if (!read.GetElements().empty()) out.push_back(read.GetElements()[0]);
    // The loop goes on after the closing brace, so a "{" inside the reference does not start
    // another one.
    open = close;
  }
  return out;
}

// Walks a template once and keeps what later elements depend on: the open loop, the open block,
// the result sets made and a script tag waiting for its comment. It holds references to the
// strings and places it was given, which must outlive it. An object serves one Run, since that
// moves the result out and leaves the state as the walk ended.
class CChecker {
 public:
  CChecker(const CResourceStringTable& strings, const CCheckPlaces& places)
      : strings_(strings), places_(places) {}

  CTemplateCheck Run(std::string_view text) {
    const CTemplateDoc doc = CTemplateDoc::FromText(text);
    CTemplateElement declaration;
    // Read before the walk, so that queries standing above the declaration get its data source as
    // well.
    if (doc.FindElement(strings_.Get(kResTagDatabase).view(), declaration)) {
      default_data_source_ = declaration.GetAttributeValue(Name(kResAttrDataSource)).str();
      default_user_ = declaration.GetAttributeValue(Name(kResAttrUser)).str();
      default_password_ = declaration.GetAttributeValue(Name(kResAttrPassword)).str();
    }
    // Only the data source has a fallback name. User and password stay as the declaration gave
    // them, or empty.
    if (default_data_source_.empty()) default_data_source_ = "Default";
    // The elements hold the template in the engine's form (its ESC bytes doubled): what they do
    // not hold is the rest of that form.
    const CString engine_form = EncodeOuterText(text);
    // Adds up the lengths of the elements' texts. They follow one another without gaps, so the sum
    // is the offset in engine_form where the parser stopped.
    std::size_t read = 0;
    for (const CTemplateElement& element : doc.GetElements()) {
      read += element.GetText().Length();
      CheckElement(element);
    }
    if (read < engine_form.Length()) {
      CLineCounter lines(engine_form.data(), /*engine_form=*/true);
      const std::string_view rest = engine_form.view().substr(read);
      Add(lines.PositionOf(engine_form.data() + read), FindingSeverity::kWarning,
          std::string(rest.starts_with("<!") ? "a comment" : "a tag") +
              " without its end runs to the end of the template and is dropped: \"" +
              Shown(rest, 30) + "\"");
    }
    // A position still held after the last element is that of an opening tag whose end never came.
    if (loop_.has_value()) {
      Add(*loop_, FindingSeverity::kWarning,
          Name(kResTagLoop) + " without " + Name(kResTagLoopEnd) +
              ": the loop body runs to the end of the template");
    }
    if (block_.has_value()) {
      Add(*block_, FindingSeverity::kError,
          Name(kResTagBlockBegin) + " without " + Name(kResTagBlockEnd) +
              ": the engine refuses the block (message 30) and runs nothing after it");
    }
    // Has to wait for the end of the walk, when the result sets of the whole template are known.
    CheckFieldSets();
    // Findings are not added in template order: those about unclosed loops, blocks and missing
    // sets come last but point far back. The stable sort keeps the order of adding for findings at
    // the same place.
    std::stable_sort(
        result_.findings.begin(), result_.findings.end(), [](const CFinding& a, const CFinding& b) {
          return a.position.line != b.position.line ? a.position.line < b.position.line
                                                    : a.position.column < b.position.column;
        });
    return std::move(result_);
  }

 private:
  // A message names values of the template (paths, set and column names), which may hold any
  // byte: control characters are shown as "?", so that a finding stays one line.
  void Add(const CSourcePosition& position, FindingSeverity severity, std::string message) {
    for (char& c : message) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    result_.findings.push_back(CFinding{position, severity, std::move(message)});
  }

  // Sends one element to the checks that fit it. Text and comments have no tag name and go to
  // CheckText. Each tag first gets the raw scan; an unknown one is then treated as page content,
  // while a known one has its attribute names checked and moves the loop, block or script state.
  void CheckElement(const CTemplateElement& element) {
    const std::string_view name = element.GetTagNameView();
    if (name.empty()) {
      CheckText(element);
      return;
    }
    CheckRawTag(element);
    const CTagNames* tag = FindTag(strings_, name);
    if (tag == nullptr) {
      CheckUnknownTag(element);
      NoteBlockContent(element);
      if (EqualsIgnoreCase(name, "FORM")) CheckForm(element);
      CheckReferences(element);
      return;
    }
    CheckAttributeNames(element, *tag);
    // Queries are what a block is for, and the two block tags are its bounds, so none of these
    // count as page content inside it.
    if (tag->tag != kResTagQuery && tag->tag != kResTagBlockBegin && tag->tag != kResTagBlockEnd) {
      NoteBlockContent(element);
    }
    CheckReferences(element);
    switch (tag->tag) {
      case kResTagLoop:
        // loop_ keeps the first opening. For two openings followed by two ends, the second opening
        // is reported, the first end clears loop_, and the second end is then reported as having
        // no opening.
        if (loop_.has_value()) {
          Add(element.GetPosition(), FindingSeverity::kWarning,
              Name(kResTagLoop) + " inside the loop of " + At(*loop_) +
                  ": loops do not nest, the first " + Name(kResTagLoopEnd) + " ends both");
        } else {
          loop_ = element.GetPosition();
        }
        break;
      case kResTagLoopEnd:
        if (!loop_.has_value()) {
          Add(element.GetPosition(), FindingSeverity::kWarning,
              Name(kResTagLoopEnd) + " without " + Name(kResTagLoop) + ": it is dropped");
        }
        loop_.reset();
        break;
      case kResTagBlockBegin:
        CheckDataSourceNamed(element);
        // A nested opening changes nothing in the state: the position and data source of the outer
        // block go on applying until the next end tag.
        if (block_.has_value()) {
          Add(element.GetPosition(), FindingSeverity::kError,
              Name(kResTagBlockBegin) + " inside the block of " + At(*block_) +
                  ": the engine refuses the block (message 30) and runs nothing after it");
        } else {
          block_ = element.GetPosition();
          // Each block may report its foreign content once, so the flag starts afresh with it.
          block_content_reported_ = false;
          // Kept for CheckQuery, which gives these three values to the queries up to the end of
          // the block.
          block_data_source_ = element.GetAttributeValue(Name(kResAttrDataSource)).str();
          block_user_ = element.GetAttributeValue(Name(kResAttrUser)).str();
          block_password_ = element.GetAttributeValue(Name(kResAttrPassword)).str();
        }
        break;
      case kResTagBlockEnd:
        if (!block_.has_value()) {
          Add(element.GetPosition(), FindingSeverity::kWarning,
              Name(kResTagBlockEnd) + " without " + Name(kResTagBlockBegin) + ": it is skipped");
        }
        block_.reset();
        break;
      case kResTagDatabase:
        CheckDataSourceNamed(element);
        break;
      case kResTagQuery:
        CheckQuery(element);
        break;
      case kResTagErrorPage:
        CheckErrorPage(element);
        break;
      case kResTagField:
        // A real field tag is reported at its own place. References inside attributes, handled in
        // CheckReferences, have the place of the tag around them.
        NoteColumn(element, element.GetPosition());
        break;
      case kResTagScript:
        // Stays set across other elements until CheckText meets a comment.
        script_pending_ = true;
        break;
      default:
        break;
    }
  }

  // Text: a field reference in it is copied to the page as it stands.
  void CheckText(const CTemplateElement& element) {
    const std::string_view text = element.GetText().view();
    if (text.starts_with("<!")) {
      // The first comment after a script tag is substituted: its fields read result sets.
      if (script_pending_) {
        // The references carry the position of the comment, not their own place within it.
        for (const CTemplateElement& reference : FieldReferences(strings_, text)) {
          NoteColumn(reference, element.GetPosition());
        }
        // Cleared by the first comment, even one without references, so a second comment is left
        // alone.
        script_pending_ = false;
      }
      // Comments end here and are never taken for page content inside a block.
      return;
    }
    for (std::size_t open = text.find('{'); open != std::string_view::npos;
         open = text.find('{', open + 1)) {
      if (StartsFieldReference(strings_, text, open)) {
        Add(PositionAt(element, open), FindingSeverity::kWarning,
            "a field reference in the page's text is copied as it stands: references work in "
            "attribute values only; write <" +
                Name(kResTagField) + " ...> here");
        // One warning for each stretch of text is enough, however many references it holds.
        break;
      }
    }
    // Blanks and line breaks between the queries of a block are not content worth a warning.
    if (text.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) NoteBlockContent(element);
  }

  // What the tokenizer and the attribute reader do to a tag that its author may not expect.
  void CheckRawTag(const CTemplateElement& element) {
    const std::string_view raw = element.GetText().view();
    // The scan starts after the "<" and the tag name.
    for (const CRawAttribute& attribute :
         ScanAttributes(raw, 1 + element.GetTagNameView().size())) {
      if (!attribute.closed) {
        // The last byte of the raw text is the ">" that cut the value short. In <A B="x > y"> the
        // tag ends after "x ", and " y\">" becomes text of the page.
        Add(PositionAt(element, raw.size() - 1), FindingSeverity::kWarning,
            "this \">\" ends the tag inside the quoted value of " + std::string(attribute.name) +
                ", quotes or not: the rest of the value goes to the page; write &gt;");
      }
      const std::string_view value = attribute.value;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!IsControlSpace(value[i])) continue;
        std::size_t run_end = i;
        while (run_end < value.size() && IsControlSpace(value[run_end])) ++run_end;
        // Words run together only when there is text on both sides of the run and no space next to
        // it. "SELECT a", a line feed and "FROM t" would become "SELECT aFROM t"; a space before
        // or after the break prevents that.
        const bool joins =
            i > 0 && value[i - 1] != ' ' && run_end < value.size() && value[run_end] != ' ';
        // A run of tabs alone passes without a word; it must hold a carriage return or a line
        // feed.
        if (joins && value.substr(i, run_end - i).find_first_of("\r\n") != std::string_view::npos) {
          Add(PositionAt(element, attribute.value_offset + i), FindingSeverity::kWarning,
              "the line break in the value of " + std::string(attribute.name) +
                  " is removed, not made a space: \"" +
                  Shown(value.substr(i > 10 ? i - 10 : 0, std::min<std::size_t>(i, 10))) +
                  Shown(value.substr(run_end, 10)) + "\"; start the continued line with a space");
        }
        // The loop's own step then passes over the byte at run_end, which is known to be no
        // control space because the run stopped there.
        i = run_end;
      }
    }
  }

  // Says nothing of a tag that resembles no known name, since ordinary HTML comes through here
  // too. The first near name in table order is suggested, not the nearest.
  void CheckUnknownTag(const CTemplateElement& element) {
    const std::string_view name = element.GetTagNameView();
    for (const CTagNames& tag : kTagNames) {
      const std::string known = Name(tag.tag);
      if (IsNearMiss(name, known)) {
        Add(element.GetPosition(), FindingSeverity::kWarning,
            "unknown tag " + std::string(name) +
                ", copied to the page as it stands; did you mean " + known + "?");
        return;
      }
    }
  }

  void CheckAttributeNames(const CTemplateElement& element, const CTagNames& tag) {
    const std::vector<std::string> known = AttributeNames(strings_, tag);
    const std::string_view raw = element.GetText().view();
    for (const CRawAttribute& attribute :
         ScanAttributes(raw, 1 + element.GetTagNameView().size())) {
      // Exact names are ruled out against the whole list first, so that a valid attribute close to
      // another valid one is not called a misspelling.
      const bool is_known = std::any_of(known.begin(), known.end(), [&](const std::string& k) {
        return EqualsIgnoreCase(attribute.name, k);
      });
      if (is_known) continue;
      for (const std::string& k : known) {
        if (IsNearMiss(attribute.name, k)) {
          Add(PositionAt(element, attribute.name_offset), FindingSeverity::kWarning,
              Name(tag.tag) + " reads no attribute " + std::string(attribute.name) +
                  "; did you mean " + k + "?");
          // One suggestion for each attribute. A name near to nothing in the list is passed over
          // in silence.
          break;
        }
      }
    }
  }

  // Shared by the declaration and the block opening. A missing attribute and an empty one are
  // treated alike.
  void CheckDataSourceNamed(const CTemplateElement& element) {
    if (element.GetAttributeValue(Name(kResAttrDataSource)).IsEmpty()) {
      Add(element.GetPosition(), FindingSeverity::kError,
          element.GetTagName().str() + " names no data source (message 32): give it " +
              Name(kResAttrDataSource) + "=");
    }
  }

  // Inside a block the engine takes the queries only; everything else is the page's.
  void NoteBlockContent(const CTemplateElement& element) {
    // Only the first foreign element of a block is reported, because the message already covers
    // what follows it.
    if (!block_.has_value() || block_content_reported_) return;
    block_content_reported_ = true;
    Add(element.GetPosition(), FindingSeverity::kWarning,
        "a block holds " + Name(kResTagQuery) + " elements only: this and what follows up to " +
            Name(kResTagBlockEnd) + " is page content outside the transaction of " + At(*block_));
  }

  void CheckQuery(const CTemplateElement& element) {
    const CString sql = element.GetAttributeValue(Name(kResAttrSql));
    const std::string result = element.GetAttributeValue(Name(kResAttrResult)).str();
    const bool conditional = !element.GetAttributeValue(Name(kResAttrRunIf)).IsEmpty();
    // There is no return here: a query without a statement still registers its result name below,
    // so that later queries and fields are judged against it.
    if (sql.IsEmpty()) {
      Add(element.GetPosition(), FindingSeverity::kError,
          Name(kResTagQuery) + " without " + Name(kResAttrSql) + " (message 34)");
    }
    // A name with a "{" is known only when the request fills it in, so it can be neither compared
    // nor listed.
    if (result.find('{') == std::string::npos) {
      // emplace keeps the first query of a name, and earlier then points at it whether or not this
      // one was added. The empty name is the default result set.
      const auto [earlier, inserted] = results_.emplace(result, element.GetPosition());
      // Two queries clash only when both are sure to run. A conditional one may be the alternative
      // to the other, a common way to fill one set from either of two statements.
      if (!inserted && !conditional && !earlier->second.conditional) {
        Add(element.GetPosition(), FindingSeverity::kError,
            (result.empty()
                 ? std::string("the default result set (no ") + Name(kResAttrResult) + ")"
                 : "the result set " + result) +
                " is made by the " + Name(kResTagQuery) + " of " + At(earlier->second.position) +
                " already: this query does not run (message 33); give each its own " +
                Name(kResAttrResult));
      }
      // One conditional query marks the name for the rest of the walk: later queries of the same
      // name are no longer reported.
      if (conditional) earlier->second.conditional = true;
    } else {
      // From here on a field may read a set whose name cannot be known, so CheckFieldSets gives up
      // its comparison for the whole template.
      dynamic_results_ = true;
    }
    CheckSqlBraces(element, sql.view());
    // A statement with a brace gets its final text from the request, so there is nothing fixed to
    // prepare. It is left out of the list for the database check.
    if (!sql.IsEmpty() && sql.view().find('{') == std::string_view::npos) {
      CCheckedStatement statement;
      statement.position = element.GetPosition();
      statement.result_name = UnmarkInsertedValues(result).str();
      // The statement as the database gets it: the template's own bytes.
      statement.sql = UnmarkInsertedValues(sql.view()).str();
      statement.data_source = UnmarkedAttributeValue(strings_, element, kResAttrDataSource).str();
      statement.user = UnmarkedAttributeValue(strings_, element, kResAttrUser).str();
      statement.password = UnmarkedAttributeValue(strings_, element, kResAttrPassword).str();
      if (block_.has_value()) {
        // Inside a block the block's data source runs the query, whatever the query names.
        statement.data_source = block_data_source_;
        statement.user = block_user_;
        statement.password = block_password_;
      }
      // Runs after the block's values are in place, so a block without a data source also falls
      // back to the declaration. The three values are replaced together: a user named by the query
      // without a data source gives way to the declaration's user.
      if (statement.data_source.empty()) {
        statement.data_source = default_data_source_;
        statement.user = default_user_;
        statement.password = default_password_;
      }
      result_.statements.push_back(std::move(statement));
    }
  }

  // Braces left in a statement are form field names ({name}); any other pair, and a "{"
  // without its "}", is read so too, or dropped.
  void CheckSqlBraces(const CTemplateElement& element, std::string_view sql) {
    for (std::size_t open = sql.find('{'); open != std::string_view::npos;
         open = sql.find('{', open + 1)) {
      const std::size_t close = sql.find('}', open + 1);
      if (StartsFieldReference(strings_, sql, open) && close != std::string_view::npos) {
        // A field reference is legitimate in a statement, so the search jumps to its "}" and looks
        // for the next "{" from there.
        open = close;
        continue;
      }
      std::string message;
      // open stays where it is in this case, so a further "{" without its end gets a warning of
      // its own.
      if (close == std::string_view::npos) {
        message = "this \"{\" in " + Name(kResAttrSql) +
                  " has no \"}\": it is dropped from the "
                  "statement";
      } else {
        const std::string_view name = sql.substr(open + 1, close - open - 1);
        // Accepts the spelling expected of a form field, such as {last_name}. An ODBC escape like
        // {fn NOW()} does not fit because of its blank and parentheses and is reported; an empty
        // pair is reported too.
        const bool form_name = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
          return IsNameChar(c) || c == '_';
        });
        if (!form_name) {
          message = "braces in " + Name(kResAttrSql) + " are a form field reference: {" +
                    Shown(name) + "} is replaced by the form field \"" + Shown(name) +
                    "\" (nothing when there is none)";
        }
        open = close;
      }
      // An empty message means a well-formed {name}, which needs no warning.
      if (!message.empty()) Add(element.GetPosition(), FindingSeverity::kWarning, message);
    }
  }

  // Builds the path of the error page from the attributes and warns when no regular file is there.
  // ErrorFile's attribute wins over the root-relative one when both are given.
  void CheckErrorPage(const CTemplateElement& element) {
    const std::string file = element.GetAttributeValue(Name(kResAttrErrorFile)).str();
    const std::string root_file = element.GetAttributeValue(Name(kResAttrErrorFileRoot)).str();
    std::string path;
    if (!file.empty()) {
      // An absolute path, or a relative one when no working folder is known, is used as written;
      // otherwise the working folder goes in front.
      path = file.front() == '/' || places_.working_dir.empty() ? file
                                                                : places_.working_dir + "/" + file;
    } else {
      // Joined without a separator, so the attribute brings its own slash: "/srv/www" and
      // "/err.html" give "/srv/www/err.html".
      path = places_.document_root + root_file;
    }
    // A path with a "{" depends on the request and cannot be looked up beforehand.
    if (path.find('{') != std::string::npos || IsRegularFile(path)) return;
    // Looked up only to word the warning, which names the page a visitor would get in place of the
    // missing one.
    const std::string vendor = places_.working_dir.empty()
                                   ? std::string("vendor_error.html")
                                   : places_.working_dir + "/vendor_error.html";
    Add(element.GetPosition(), FindingSeverity::kWarning,
        "the error page " + path + " does not exist: " +
            (IsRegularFile(vendor) ? "vendor_error.html" : "the built-in page") +
            " is shown in its place");
  }

  void CheckForm(const CTemplateElement& element) {
    // A form without METHOD has an empty value here and returns at once, as a GET form does.
    if (!EqualsIgnoreCase(element.GetAttributeValue("METHOD").view(), "post")) return;
    const CString action = element.GetAttributeValue("ACTION");
    if (action.view().find('?') == std::string_view::npos) return;
    Add(element.GetPosition(), FindingSeverity::kWarning,
        "a posted form whose ACTION has a query string: the query string's fields are read and "
        "the posted ones never are; give ACTION no \"?\"");
  }

  // Runs for known and unknown tags alike, since a reference in an attribute of plain HTML reads a
  // result set just as well.
  void CheckReferences(const CTemplateElement& element) {
    for (const CTagAttribute& attribute : element.GetAttributes()) {
      for (const CTemplateElement& reference :
           FieldReferences(strings_, attribute.GetValue().view())) {
        NoteColumn(reference, element.GetPosition());
      }
    }
  }

  void NoteColumn(const CTemplateElement& field, const CSourcePosition& position) {
    const std::string column = field.GetAttributeValue(Name(kResAttrColumn)).str();
    // A field without a column, one that reads a form field for example, has nothing to compare
    // with a result set.
    if (column.empty()) return;
    // The names are stored unmarked, in the template's own bytes, which is the form the database
    // check compares with the names a driver returns.
    result_.columns.push_back(CNamedColumn{
        position, UnmarkInsertedValues(field.GetAttributeValue(Name(kResAttrResult)).view()).str(),
        UnmarkInsertedValues(column).str()});
  }

  // Compares the set each noted field reads with the sets the queries make, whatever their order
  // in the template. Conditional queries count as making their set.
  void CheckFieldSets() {
    if (dynamic_results_) return;
    std::string named;
    // The list for the message comes out sorted by name, as the map is; the default set has no
    // name and is left out.
    for (const auto& [name, made] : results_) {
      if (!name.empty()) named += (named.empty() ? "" : ", ") + name;
    }
    for (const CNamedColumn& column : result_.columns) {
      // A set or column name that still holds a "{" is completed at run time and is not judged.
      if (column.result_name.find('{') != std::string::npos ||
          column.column.find('{') != std::string::npos) {
        continue;
      }
      if (results_.count(column.result_name) != 0) continue;
      // A template with no query at all gets no warning for a field without a set name. With one
      // query making the set "A", the same field is told that the default set is made by none and
      // that the queries make A.
      if (column.result_name.empty() && !results_.empty()) {
        Add(column.position, FindingSeverity::kWarning,
            "the field of column " + column.column + " has no " + Name(kResAttrResult) +
                " and reads the default result set, which no query makes (the queries make " +
                named + ")");
      } else if (!column.result_name.empty()) {
        Add(column.position, FindingSeverity::kWarning,
            "no query makes the result set " + column.result_name + " that the field of column " +
                column.column + " reads");
      }
    }
  }

  // Where a result set was first made. The constructor is left implicit because CheckQuery's
  // emplace hands the map a bare position.
  struct CMade {
    CMade(const CSourcePosition& p) : position(p) {}  // NOLINT: made from its position
    CSourcePosition position;
    // True once a query of this name has carried the run-if attribute, be it the first or a later
    // one.
    bool conditional = false;
  };

  // The names of the tags and attributes: the module's the check reads the template with.
  std::string Name(int id) const { return ::Name(strings_, id); }

  const CResourceStringTable& strings_;
  const CCheckPlaces& places_;
  CTemplateCheck result_;
  // Both positions serve as flags too: a value means that the loop or block is open, and tells the
  // messages where it began.
  std::optional<CSourcePosition> loop_;
  std::optional<CSourcePosition> block_;
  bool block_content_reported_ = false;
  bool script_pending_ = false;
  // Valid while block_ holds a value. They are not cleared at the end tag, so test block_ before
  // reading them.
  std::string block_data_source_;
  std::string block_user_;
  std::string block_password_;
  // Keyed by the name as the attribute gives it, with an empty key for the default set.
  std::map<std::string, CMade> results_;
  bool dynamic_results_ = false;
  std::string default_data_source_;
  std::string default_user_;
  std::string default_password_;
};

}  // namespace

// The edit distance between two names, ignoring ASCII letter case: the fewest insertions,
// deletions and replacements that turn one into the other. "VALE" to "VALUE" is 1. Two swapped
// letters count as 2, which the limits in IsNearMiss have to allow for.
std::size_t NameDistance(std::string_view a, std::string_view b) {
  // One row of the usual table is enough: before round i, row[j] is the distance between the first
  // i - 1 letters of a and the first j of b.
  std::vector<std::size_t> row(b.size() + 1);
  // Turning an empty text into the first j letters of b takes j insertions. An empty a therefore
  // gives the length of b.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the value up and to the left, which the write to row[j - 1] has already replaced in
    // the row.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]);
      // The three candidates are dropping a letter of a, adding one of b, and pairing the two,
      // which is free when they match. row[j] still has the value of the round before at this
      // point.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

CTemplateCheck CheckTemplateText(const CResourceStringTable& strings, std::string_view text,
                                 const CCheckPlaces& places) {
  // A new checker for each call, so no loop, block or result name carries over from one template
  // to the next.
  return CChecker(strings, places).Run(text);
}
