// The render driver: walks the first-pass document once and builds the page from it, with the
// renderer's tags (field, script, cookie, choose, loop, mail) replaced by what they produce and
// the engine's tags left out.
#pragma once

#include <cstddef>
#include <functional>

#include "cgi/form_field_list.h"
#include "collections/cstring.h"
#include "collections/name_value_array.h"
#include "db/statement_table.h"
#include "render/process_runner.h"
#include "request/request.h"
#include "resources/resource_strings.h"
#include "template/template_doc.h"
#include "template/template_element.h"

// Sends the notification mail a mail tag describes; gets the tag with its attribute values
// substituted (request values still marked, so the mailer can tell them) and reports nothing.
// An empty sender sends nothing.
using CMailSender = std::function<void(const CTemplateElement& mail_tag)>;

// The notification mailer (SendNotificationMail) over `runner`: what the request driver passes.
CMailSender NotificationMailSender(CProcessRunner& runner, const CResourceStringTable& strings);

// The most rounds of substitution a script comment gets: a value that re-creates a reference
// each round would otherwise never reach a text that no longer changes.
constexpr int kMaxScriptRounds = 16;
// Rounds after the first expand the references that column values brought in, and a value may
// bring several: one that holds two references to itself doubles the comment every round. A
// later round runs only on a comment of at most kMaxScriptReferences references, and is kept
// only while the comment stays within kMaxScriptGrowthBytes of what the first round made.
constexpr std::size_t kMaxScriptReferences = 64;
constexpr std::size_t kMaxScriptGrowthBytes = 64 * 1024;

// Renders `document` from its first element with the request's result sets, fields, cookies
// and used-row table; returns RenderPass's result, which the request driver does not use. Like
// RenderPass, it takes the elements out of `document`.
int RenderPage(CTemplateDoc& document, CRequest& request, CTemplateDoc& output, CString& error_text,
               const CMailSender& send_mail);

// Renders the elements from the document's cursor to its end, appending the page to `output`
// (its bytes, in runs of text: how a template's elements divide the page is not kept), the
// cookies' header lines to `output`'s header lines and messages to `error_text`. Returns 1 when
// the pass read a current row and moved at least one result set to its next row, and every set
// that was to move could; else 0. A loop repeats its body while its pass returns 1. The elements
// rendered are taken out of `document` (their places stay, emptied), so a large value is not
// held in both the document and the page; the document is not rendered again.
int RenderPass(CTemplateDoc& document, CRequest& request, CTemplateDoc& output, CString& error_text,
               const CMailSender& send_mail);
