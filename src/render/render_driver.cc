// The render driver: one walk over the first-pass document, the dispatch of each element by its
// tag name, and the end-of-pass fetches that move the result sets a loop reads.
#include "render/render_driver.h"

#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/response_header.h"
#include "collections/inserted_text.h"
#include "errors/failure_record.h"
#include "render/cookie_line.h"
#include "render/mail.h"
#include "resources/resource_strings.h"
#include "substitution/cookie_value.h"
#include "substitution/element_error.h"
#include "substitution/field_substitution.h"
#include "template/char_stream.h"
#include "template/tokenizer.h"

namespace {

// The page is kept in runs of text of about this size rather than as one element per template
// element: a table of many rows would otherwise hold a 64-byte element, and often a heap text,
// for every few bytes of page, many times the page's own size.
constexpr std::size_t kRunBytes = 64 * 1024;

constexpr char kCookieNameAttribute[] = "NAME";
constexpr char kCookieValueAttribute[] = "VALUE";
constexpr char kCookieDomainAttribute[] = "DOMAIN";
constexpr char kCookiePathAttribute[] = "PATH";
constexpr char kCookieSecureAttribute[] = "SECURE";
constexpr char kMetaCookieStart[] = "<META HTTP-EQUIV=\"set-cookie\" CONTENT=\"";

// What an element is to the renderer, in the order its tag name is compared: the first match
// decides.
enum class Role {
  kDropped,
  kScript,
  kMail,
  kCookie,
  kChoose,
  kResponse,
  kRedirect,
  kField,
  kLoop,
  kLoopEnd,
  kOrdinary
};

// The program's own words for what a module's messages do not cover (its messages are all
// there were when these tags came).
constexpr char kBadPageStatusMessage[] =
    "The status of this response is not one a page may state (200 to 299, 400 to 599):";
constexpr char kBadContentTypeMessage[] =
    "The content type of this response is not a media type (such as text/csv or "
    "application/json; charset=utf-8):";
constexpr char kBadRedirectStatusMessage[] =
    "The status of this redirect is not one of 301, 302, 303, 307 and 308:";
constexpr char kBadLocationMessage[] =
    "The location of this redirect is neither a relative path nor an http or https URL (or it "
    "holds a space, a line break or a byte that is not ASCII):";
constexpr int kDefaultRedirectStatus = 303;

bool IsTag(const CResourceStringTable& strings, std::string_view tag_name, int id) {
  return EqualsIgnoreCase(tag_name, strings.Get(id));
}

Role RoleOf(const CResourceStringTable& strings, std::string_view tag_name) {
  // Texts and comments: no name to compare (and an unset string must not match them).
  if (tag_name.empty()) return Role::kOrdinary;
  for (const int id : {kResTagQuery, kResTagDatabase, kResTagErrorPage, kResTagErrorText,
                       kResTagBlockBegin, kResTagBlockEnd}) {
    if (IsTag(strings, tag_name, id)) return Role::kDropped;
  }
  if (IsTag(strings, tag_name, kResTagScript)) return Role::kScript;
  if (IsTag(strings, tag_name, kResTagMail)) return Role::kMail;
  if (IsTag(strings, tag_name, kResTagCookie)) return Role::kCookie;
  if (IsTag(strings, tag_name, kResTagChoose)) return Role::kChoose;
  if (IsTag(strings, tag_name, kResTagResponse)) return Role::kResponse;
  if (IsTag(strings, tag_name, kResTagRedirect)) return Role::kRedirect;
  if (IsTag(strings, tag_name, kResTagField)) return Role::kField;
  if (IsTag(strings, tag_name, kResTagLoop)) return Role::kLoop;
  if (IsTag(strings, tag_name, kResTagLoopEnd)) return Role::kLoopEnd;
  return Role::kOrdinary;
}

// An element with what the renderer needs to know of it and that no pass can change: its role,
// whether any attribute value held a reference, and for a field tag without one what its
// attributes say. A loop body is prepared once, so its passes compare no tag names, neither
// copy nor substitute an element without references, and read no field tag's attributes.
struct CPreparedElement {
  CPreparedElement(const CResourceStringTable& strings, CTemplateElement&& from)
      : element(std::move(from)),
        role(RoleOf(strings, element.GetTagNameView())),
        has_braces(element.HasBraceAttributes()) {
    if (role == Role::kField && !has_braces) field.emplace(strings, element);
  }

  // An element that every pass only copies to the page (a script block copies it unchanged
  // too): a run of them can stand as one, and a loop body's passes walk fewer elements.
  bool IsPlainCopy() const {
    return role == Role::kOrdinary && !has_braces && !element.GetText().view().starts_with("<!");
  }

  CTemplateElement element;
  Role role;
  bool has_braces;
  std::optional<CFieldDescription> field;  // a field tag's, unless its values are substituted
};

// The elements of a pass, one at a time: the document's from its cursor, or a loop body's.
class CElementSource {
 public:
  // Null at the end. The element stays valid until the next call.
  virtual const CPreparedElement* Next() = 0;
  // Takes the elements up to the first loop end tag, or to the end, for a loop body; the end
  // tag is taken too. `owned` keeps them where the source cannot.
  virtual std::span<const CPreparedElement> TakeLoopBody(std::vector<CPreparedElement>& owned) = 0;
  // The element of `prepared` where the source lets it go once it is rendered (the document's
  // element is read once), so its text can be taken rather than copied; null where a loop reads
  // it again.
  virtual CTemplateElement* Disposable(const CPreparedElement& /*prepared*/) { return nullptr; }

 protected:
  ~CElementSource() = default;
};

bool IsLoopEnd(const CResourceStringTable& strings, const CPreparedElement& prepared) {
  return !prepared.element.GetTagNameView().empty() &&
         IsTag(strings, prepared.element.GetTagNameView(), kResTagLoopEnd);
}

class CDocumentSource final : public CElementSource {
 public:
  CDocumentSource(const CResourceStringTable& strings, CTemplateDoc& document)
      : strings_(strings), document_(document) {}

  const CPreparedElement* Next() override {
    CTemplateElement element;
    if (!document_.TakeNextElement(element)) return nullptr;
    current_.emplace(strings_, std::move(element));
    return &*current_;
  }

  CTemplateElement* Disposable(const CPreparedElement& prepared) override {
    return current_.has_value() && &*current_ == &prepared ? &current_->element : nullptr;
  }

  std::span<const CPreparedElement> TakeLoopBody(std::vector<CPreparedElement>& owned) override {
    CString plain_run;  // consecutive plain elements, joined
    const auto end_plain_run = [&] {
      if (plain_run.IsEmpty()) return;
      owned.emplace_back(strings_, CTemplateElement(std::move(plain_run)));
      plain_run.Empty();
    };
    CTemplateElement element;
    while (document_.TakeNextElement(element)) {
      CPreparedElement prepared(strings_, std::move(element));
      if (IsLoopEnd(strings_, prepared)) break;
      if (prepared.IsPlainCopy()) {
        plain_run += prepared.element.GetText();
        continue;
      }
      end_plain_run();
      owned.push_back(std::move(prepared));
    }
    end_plain_run();
    return owned;
  }

 private:
  const CResourceStringTable& strings_;
  CTemplateDoc& document_;
  std::optional<CPreparedElement> current_;  // the element handed out last
};

class CBodySource final : public CElementSource {
 public:
  CBodySource(const CResourceStringTable& strings, std::span<const CPreparedElement> body)
      : strings_(strings), body_(body) {}

  void Restart() { next_ = 0; }

  const CPreparedElement* Next() override {
    return next_ < body_.size() ? &body_[next_++] : nullptr;
  }

  std::span<const CPreparedElement> TakeLoopBody(std::vector<CPreparedElement>&) override {
    const std::size_t start = next_;
    while (next_ < body_.size() && !IsLoopEnd(strings_, body_[next_])) ++next_;
    const std::span<const CPreparedElement> inner = body_.subspan(start, next_ - start);
    if (next_ < body_.size()) ++next_;
    return inner;
  }

 private:
  const CResourceStringTable& strings_;
  std::span<const CPreparedElement> body_;
  std::size_t next_ = 0;
};

// Whether a second substitution could change anything: only a value that still holds a "{"
// can (a request value's braces are marked). Otherwise it would only rebuild the same text,
// for every such element of every row of a loop.
bool MaySubstituteAgain(const CTemplateElement& element) {
  for (const CTagAttribute& attribute : element.GetAttributes()) {
    if (attribute.HasBrace() && attribute.GetValue().view().find('{') != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The field references in `text`, counted as SubstituteFields finds them ("{" and the field
// tag's name), up to one more than `limit`.
std::size_t CountReferences(const CResourceStringTable& strings, std::string_view text,
                            std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t open = text.find('{'); open != std::string_view::npos;
       open = text.find('{', open + 1)) {
    if (StartsFieldReference(strings, text, open) && ++count > limit) {
      break;
    }
  }
  return count;
}

// A cookie's value inside the META element's quoted CONTENT: it can neither end the value nor
// the tag. The line is page text, in the engine's form: an ESC byte is written as its mark, so
// that the page writer gives back the cookie's own bytes.
void AppendMetaValue(std::string_view value, CString& line) {
  for (const char c : value) {
    switch (c) {
      case '"':
        line += "&quot;";
        break;
      case '<':
        line += "&lt;";
        break;
      case '>':
        line += "&gt;";
        break;
      case kInsertMarkEscape:
        line += kInsertMarkEscape;
        line += kInsertMarkSelf;
        break;
      default:
        line += c;
    }
  }
}

class CRenderer {
 public:
  CRenderer(CRequest& request, CTemplateDoc& output, CString& error_text,
            const CMailSender& send_mail)
      : request_(request), output_(output), error_text_(error_text), send_mail_(send_mail) {}

  int Pass(CElementSource& source);
  // Hands the text not yet in the output document over to it.
  void Finish();

 private:
  void Render(const CPreparedElement& prepared, CElementSource& source, int& row_used);
  int EndPass(int row_used);
  void RenderScript(const CTemplateElement& script_tag, CElementSource& source);
  void RenderCookie(const CTemplateElement& cookie_tag);
  void RenderChoose(const CTemplateElement& choose_tag);
  void RenderResponse(const CTemplateElement& response_tag);
  void RenderRedirect(const CTemplateElement& redirect_tag);
  void RenderField(const CFieldDescription& field, const CTemplateElement& field_tag,
                   int& row_used);
  void RenderLoop(CElementSource& source);

  void Append(const CTemplateElement& element) {
    if (element.IsComplete()) AppendText(element.GetText());
  }
  void AppendText(std::string_view text);
  // AppendText for a text the caller gives up: one larger than a run goes into the page as it
  // is, an element of its own, not copied into a run.
  void AppendOwnText(CString& text);
  void AddHeaderLine(CString line);
  void SendMail(const CTemplateElement& mail_tag);

  // A loop's first pass is held: what it writes, sends and reports stays here until the pass
  // ends, and is taken back when the pass read an empty set, so that the loop renders
  // nothing for it. What a hold began with.
  struct CHold {
    std::size_t run_bytes;
    std::size_t mails;
    std::size_t header_lines;
    std::size_t error_bytes;
    bool redirected;
  };
  CHold BeginHold();
  void TakeBack(const CHold& hold);
  void EndHold();

  CRequest& request_;
  CTemplateDoc& output_;
  CString& error_text_;
  const CMailSender& send_mail_;
  CString run_;          // the page's text not yet handed to output_
  CString field_value_;  // a field's text; keeps its capacity from field to field
  int holds_ = 0;        // open holds: loops inside a held pass hold too
  std::vector<CTemplateElement> held_mails_;
  std::vector<CString> held_header_lines_;
  bool pass_read_empty_set_ = false;  // the last pass to end moved an empty set
  // A redirect met: nothing after it is rendered. Held like the rest of a held pass, and given
  // to the page when the rendering ends (Finish).
  bool redirected_ = false;
  int redirect_code_ = 0;
  CString redirect_location_;
};

void CRenderer::AppendText(std::string_view text) {
  if (text.empty()) return;
  // A held pass keeps its text in run_, where it can be taken back.
  if (!run_.IsEmpty() && run_.Length() + text.size() > kRunBytes && holds_ == 0) Finish();
  if (run_.IsEmpty()) run_.str().reserve(kRunBytes);
  run_ += text;
}

void CRenderer::AppendOwnText(CString& text) {
  if (text.Length() <= kRunBytes || holds_ > 0) {
    AppendText(text);
    return;
  }
  Finish();
  output_.AppendElement(CTemplateElement(std::move(text)));
  text = CString();
}

void CRenderer::AddHeaderLine(CString line) {
  if (holds_ > 0) {
    held_header_lines_.push_back(std::move(line));
  } else {
    output_.AddHeaderLine(std::move(line));
  }
}

void CRenderer::SendMail(const CTemplateElement& mail_tag) {
  if (!send_mail_) return;
  if (holds_ > 0) {
    held_mails_.push_back(mail_tag);
  } else {
    send_mail_(mail_tag);
  }
}

CRenderer::CHold CRenderer::BeginHold() {
  ++holds_;
  return CHold{run_.Length(), held_mails_.size(), held_header_lines_.size(), error_text_.Length(),
               redirected_};
}

void CRenderer::TakeBack(const CHold& hold) {
  run_.str().resize(hold.run_bytes);
  held_mails_.resize(hold.mails);
  held_header_lines_.resize(hold.header_lines);
  error_text_.str().resize(hold.error_bytes);
  redirected_ = hold.redirected;
}

void CRenderer::EndHold() {
  if (--holds_ > 0) return;
  // In the order the pass met them.
  for (const CTemplateElement& mail_tag : held_mails_) send_mail_(mail_tag);
  held_mails_.clear();
  for (CString& line : held_header_lines_) output_.AddHeaderLine(std::move(line));
  held_header_lines_.clear();
}

void CRenderer::Finish() {
  if (redirected_ && holds_ == 0) {
    output_.SetStatusCode(redirect_code_);
    output_.SetLocation(redirect_location_);
  }
  if (run_.IsEmpty()) return;
  output_.AppendElement(CTemplateElement(std::move(run_)));
  run_.Empty();
}

int CRenderer::Pass(CElementSource& source) {
  request_.used_rows.Reset();
  int row_used = 0;
  while (!redirected_) {
    const CPreparedElement* prepared = source.Next();
    if (prepared == nullptr) break;
    Render(*prepared, source, row_used);
  }
  return EndPass(row_used);
}

// SubstituteAttributes always succeeds: what it cannot resolve is in the error text, and the
// pass result comes from the rows alone (EndPass).
void CRenderer::Render(const CPreparedElement& prepared, CElementSource& source, int& row_used) {
  // Substitution works on a copy, made only when a value still holds a "{": the prepared
  // element serves every pass of a loop. One whose references the first pass resolved all
  // (a query with a large form value in its SQL, a link with one in its address) would only
  // be copied to come out the same.
  const CTemplateElement* element = &prepared.element;
  CTemplateElement substituted;
  if (prepared.has_braces) {
    if (MaySubstituteAgain(prepared.element)) {
      substituted = prepared.element;
      (void)SubstituteAttributes(substituted, request_, error_text_, row_used);
      element = &substituted;
    } else {
      // Where a substitution would have placed what this element's messages name.
      request_.failures.SetCurrentPosition(prepared.element.GetPosition());
    }
  }
  switch (prepared.role) {
    case Role::kDropped:
      // The engine's and the error pages' elements: their data source names, user names and
      // passwords must never reach the page.
      return;
    case Role::kScript:
      RenderScript(*element, source);
      return;
    case Role::kMail:
      SendMail(*element);
      return;
    case Role::kCookie:
      RenderCookie(*element);
      return;
    case Role::kChoose:
      RenderChoose(*element);
      return;
    case Role::kResponse:
      RenderResponse(*element);
      return;
    case Role::kRedirect:
      RenderRedirect(*element);
      return;
    case Role::kField:
      if (prepared.field.has_value()) {
        RenderField(*prepared.field, *element, row_used);
      } else {
        RenderField(CFieldDescription(request_.Strings(), *element), *element, row_used);
      }
      return;
    case Role::kLoop:
      RenderLoop(source);
      return;
    case Role::kLoopEnd:
      return;
    case Role::kOrdinary:
      // Once more, so that references the first substitution brought in are replaced too.
      if (element == &substituted && MaySubstituteAgain(substituted)) {
        (void)SubstituteAttributes(substituted, request_, error_text_, row_used);
      }
      // A tag as large as a value it holds goes into the page as its own text, not copied.
      if (CTemplateElement* own =
              element == &substituted ? &substituted : source.Disposable(prepared);
          own != nullptr && own->IsComplete() && own->GetText().Length() > kRunBytes) {
        CString text = own->TakeText();
        AppendOwnText(text);
        return;
      }
      Append(*element);
      return;
  }
}

int CRenderer::EndPass(int row_used) {
  const auto advances = [](const CUsedRowTable::CEntry& entry) {
    return entry.advance_flag.IsEmpty() || entry.advance_flag == "yes";
  };
  // A pass that moved an empty set is one the loop does not render: it moves no set either.
  pass_read_empty_set_ = false;
  for (const CUsedRowTable::CEntry& entry : request_.used_rows.Entries()) {
    if (advances(entry) && entry.set->IsEmpty()) pass_read_empty_set_ = true;
  }
  if (pass_read_empty_set_) return 0;
  int pass_result = 1;
  int advancing = 0;
  for (const CUsedRowTable::CEntry& entry : request_.used_rows.Entries()) {
    if (!advances(entry)) continue;
    ++advancing;
    // Every advancing set is fetched, also after one has run out.
    if (entry.set->FetchNextRow() == 0) pass_result = 0;
  }
  if (row_used == 0) pass_result = 0;
  // A pass that moved no set would see the same rows again: its loop would never end.
  if (advancing == 0) pass_result = 0;
  return pass_result;
}

void CRenderer::RenderScript(const CTemplateElement& script_tag, CElementSource& source) {
  // Before the next element is taken: `script_tag` may be the one the source handed out last.
  Append(script_tag);
  while (const CPreparedElement* next = source.Next()) {
    const CString& text = next->element.GetText();
    if (!text.view().starts_with("<!")) {
      // Copied as it stands, but the engine's elements never reach the page, here neither.
      if (next->role != Role::kDropped) Append(next->element);
      continue;
    }
    // Values may bring references of their own: substituted again until nothing changes, for
    // at most kMaxScriptRounds rounds and within the bounds of render_driver.h. These rounds
    // read fields without marking the pass as one that read a row.
    request_.failures.SetCurrentPosition(next->element.GetPosition());
    CString current = text;
    std::size_t growth_limit = 0;
    for (int round = 0; round < kMaxScriptRounds; ++round) {
      if (round > 0 && CountReferences(request_.Strings(), current, kMaxScriptReferences) >
                           kMaxScriptReferences) {
        break;
      }
      int ok = 0;
      int own_row_used = 0;
      CString next_text = SubstituteFields(current, request_, error_text_, 0, ok, own_row_used);
      if (next_text == current) break;
      if (round == 0) {
        growth_limit = next_text.Length() + kMaxScriptGrowthBytes;
      } else if (next_text.Length() > growth_limit) {
        break;
      }
      current = std::move(next_text);
    }
    // Whatever follows the first element of the result is not part of the comment.
    CCharStream stream(current.view());
    CTemplateElement comment;
    ReadElement(stream, comment);
    Append(comment);
    return;
  }
}

void CRenderer::RenderCookie(const CTemplateElement& cookie_tag) {
  // The lines get the values' real bytes; each test below is made on those.
  const auto value_of = [&cookie_tag](std::string_view attribute) {
    return UnmarkInsertedValues(cookie_tag.GetAttributeValue(attribute));
  };
  CCookieAttributes cookie;
  cookie.name = value_of(kCookieNameAttribute);
  cookie.value = value_of(kCookieValueAttribute);
  cookie.domain = value_of(kCookieDomainAttribute);
  cookie.path = value_of(kCookiePathAttribute);
  if (cookie.name.IsEmpty()) {
    AppendError(request_.Strings(), request_.Strings().Get(kResMsgCookieNoName), cookie_tag,
                request_.failures, error_text_, ErrorForm::kTag);
    return;
  }
  // Asked for: the value the browser keeps, and so the one the META element shows too.
  if (value_of(request_.Strings().Get(kResAttrCookieEncode)) == "url") {
    cookie.value = PercentEncodeCookieValue(cookie.value);
  }

  CString line(kMetaCookieStart);
  AppendMetaValue(cookie.name, line);
  line += '=';
  AppendMetaValue(cookie.value, line);
  if (!cookie.domain.IsEmpty()) {
    line += "; domain=";
    AppendMetaValue(cookie.domain, line);
  }
  if (!cookie.path.IsEmpty()) {
    line += "; path=";
    AppendMetaValue(cookie.path, line);
  }
  line += "\">";
  CCharStream stream(line.view());
  CTemplateElement meta;
  ReadElement(stream, meta);
  Append(meta);

  // Browsers set cookies from the response header, not from the META element. A cookie that
  // cannot be sent as the tag asks is left to the META element alone (BuildSetCookieLine).
  cookie.secure = value_of(kCookieSecureAttribute) == "yes";
  cookie.http_only = value_of(request_.Strings().Get(kResAttrHttpOnly)) == "yes";
  cookie.max_age = value_of(request_.Strings().Get(kResAttrCookieMaxAge));
  cookie.same_site = value_of(request_.Strings().Get(kResAttrSameSite));
  std::optional<CString> header = BuildSetCookieLine(cookie, std::time(nullptr));
  if (header.has_value()) AddHeaderLine(std::move(*header));
}

void CRenderer::RenderChoose(const CTemplateElement& choose_tag) {
  // Values are compared by their real bytes: a tested value from the request carries marks.
  const CString tested = UnmarkInsertedValues(
      choose_tag.GetAttributeValue(request_.Strings().Get(kResAttrChooseValue)));
  const CString& case_name = request_.Strings().Get(kResAttrChooseCase);
  const CString& text_name = request_.Strings().Get(kResAttrChooseText);
  const CAttributeList& attributes = choose_tag.GetAttributes();
  CString chosen;
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    const CTagAttribute& attribute = attributes[i];
    if (!attribute.GetName().EqualsNoCase(case_name) ||
        !UnmarkInsertedValues(attribute.GetValue()).EqualsNoCase(tested)) {
      continue;
    }
    // The attribute after a matching case is its text; the walk goes on after it.
    if (++i == attributes.size()) break;
    if (attributes[i].GetName().EqualsNoCase(text_name)) chosen = attributes[i].GetValue();
  }
  if (chosen.IsEmpty()) {
    chosen = choose_tag.GetAttributeValue(request_.Strings().Get(kResAttrChooseDefault));
  }
  AppendText(chosen);
}

void CRenderer::RenderField(const CFieldDescription& field, const CTemplateElement& field_tag,
                            int& row_used) {
  field_value_.Empty();
  AppendFieldTagText(field, field_tag, request_, field_value_, error_text_, row_used);
  AppendOwnText(field_value_);
}

void CRenderer::RenderLoop(CElementSource& source) {
  std::vector<CPreparedElement> owned;
  CBodySource body(request_.Strings(), source.TakeLoopBody(owned));
  // Every pass writes its output after the previous one's; the loop ends with the first pass
  // that returns 0. An empty set (of a query that allowed no rows) has nothing to repeat: a
  // first pass that moved one is taken back, and the loop renders nothing.
  const CHold hold = BeginHold();
  int result = Pass(body);
  if (pass_read_empty_set_) {
    TakeBack(hold);
    result = 0;
  }
  EndHold();
  while (result == 1 && !redirected_) {
    body.Restart();
    result = Pass(body);
  }
}

void CRenderer::RenderResponse(const CTemplateElement& response_tag) {
  const CString status = UnmarkedAttributeValue(request_.Strings(), response_tag, kResAttrStatus);
  if (!status.IsEmpty()) {
    const std::optional<int> code = ReadPageStatus(status.view());
    if (!code.has_value()) {
      AppendError(request_.Strings(), kBadPageStatusMessage, response_tag, request_.failures,
                  error_text_, ErrorForm::kTag);
    } else {
      output_.SetStatusCode(*code);
    }
  }
  const CString type =
      UnmarkedAttributeValue(request_.Strings(), response_tag, kResAttrContentType);
  if (!type.IsEmpty()) {
    if (!IsMediaType(type.view())) {
      AppendError(request_.Strings(), kBadContentTypeMessage, response_tag, request_.failures,
                  error_text_, ErrorForm::kTag);
    } else {
      output_.SetContentType(type);
    }
  }
}

void CRenderer::RenderRedirect(const CTemplateElement& redirect_tag) {
  // The run condition of a query: both values given and different, and nothing happens.
  const CString run_if = UnmarkedAttributeValue(request_.Strings(), redirect_tag, kResAttrRunIf);
  const CString run_then =
      UnmarkedAttributeValue(request_.Strings(), redirect_tag, kResAttrChooseText);
  if (!run_if.IsEmpty() && !run_then.IsEmpty() && run_if != run_then) return;

  int code = kDefaultRedirectStatus;
  if (const CString status =
          UnmarkedAttributeValue(request_.Strings(), redirect_tag, kResAttrStatus);
      !status.IsEmpty()) {
    const std::optional<int> read = ReadRedirectStatus(status.view());
    if (!read.has_value()) {
      AppendError(request_.Strings(), kBadRedirectStatusMessage, redirect_tag, request_.failures,
                  error_text_, ErrorForm::kTag);
      return;
    }
    code = *read;
  }
  // Its references were URL-encoded as they were substituted (kLocationText); what is checked
  // is what the header line will hold.
  const CString location =
      UnmarkedAttributeValue(request_.Strings(), redirect_tag, kResAttrLocation);
  if (!IsRedirectLocation(location.view())) {
    AppendError(request_.Strings(), kBadLocationMessage, redirect_tag, request_.failures,
                error_text_, ErrorForm::kTag);
    return;
  }
  redirected_ = true;
  redirect_code_ = code;
  redirect_location_ = location;
}

}  // namespace

CMailSender NotificationMailSender(CProcessRunner& runner, const CResourceStringTable& strings) {
  return [&runner, &strings](const CTemplateElement& mail_tag) {
    SendNotificationMail(strings, mail_tag, runner);
  };
}

int RenderPass(CTemplateDoc& document, CRequest& request, CTemplateDoc& output, CString& error_text,
               const CMailSender& send_mail) {
  CRenderer renderer(request, output, error_text, send_mail);
  CDocumentSource source(request.Strings(), document);
  const int result = renderer.Pass(source);
  renderer.Finish();
  return result;
}

int RenderPage(CTemplateDoc& document, CRequest& request, CTemplateDoc& output, CString& error_text,
               const CMailSender& send_mail) {
  document.StartElements();
  return RenderPass(document, request, output, error_text, send_mail);
}
