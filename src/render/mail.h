// The mail tag: writes the notification message into a file of its own and hands it to the
// outside mailer `blat`, which is run twice (set the server and sender, then send the file).
#pragma once

#include "render/process_runner.h"
#include "resources/resource_strings.h"
#include "template/template_element.h"

// Sends the mail the element's attributes describe (their names are resource strings 58 to 63,
// 69 and 70), through `runner`. A mail that is not sent leaves no trace on the page or in the
// error text; when the message file cannot be written or a mailer call fails or cannot start,
// one line on standard error (the web server's log) says why. No mail at all when the server,
// sender or recipient is empty, or when one of the five values that become mail headers or
// mailer settings (server, sender, recipient, subject, from address) holds a line break or a
// NUL byte. A head file whose name came from outside input (see collections/inserted_text.h)
// is not opened. Message files older than an hour, left by requests killed while their mailer
// ran, are removed before a new one is written.
// The tag and attribute names are those of `strings`, the request's module.
void SendNotificationMail(const CResourceStringTable& strings, const CTemplateElement& element,
                          CProcessRunner& runner);
// The same through SystemProcessRunner().
void SendNotificationMail(const CResourceStringTable& strings, const CTemplateElement& element);

// The message file names: "notify-" + process id + "-" + 16 random hexadecimal digits + ".txt",
// in the working directory.
constexpr char kMailFilePrefix[] = "notify-";
constexpr char kMailFileSuffix[] = ".txt";
