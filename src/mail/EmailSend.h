#pragma once
// What the SMTP client window and `qordex-cli smtp` share: how the fields
// a user fills become the client's recipients, headers and body, and the
// log line of a finished request.

#include "mail/AddressList.h"
#include "mail/MailSocks.h"
#include "mail/SmtpProt.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qordex::mail {

// The addresses of one field (To, Cc or Bcc) read as an RFC 5322 address
// list (see ParseAddressList: commas and semicolons separate, quoted names
// and groups are understood).  Throws SmtpException naming the piece that
// is no address: "'PIECE' in CAPTION is no mail address".
std::vector<TMailAddress> ParseRecipients(std::string_view field, std::string_view caption);

// The recipients' addresses of To, CC and BCC, in that order, one entry
// each; three empty fields still give one empty entry.  Throws as
// ParseRecipients.
std::vector<std::string> RecipientList(std::string_view to, std::string_view cc,
                                       std::string_view bcc);

// The To or Cc header value of a field: its addresses, each as
// "Name" <addr> or addr, joined by ", "; a field that does not parse stays
// as typed (trimmed).
std::string AddressHeaderValue(std::string_view field);

// "recipient <ADDR> refused: REPLY" for each recipient the server refused
// in the last RcptTo.
std::vector<std::string> RefusedRecipientLines(const TCustomSmtpClient& smtp);

// Whether a line begins with "--" + boundary (see TSmtpCli::OnCheckBoundary).
bool LinesHoldBoundary(const std::vector<std::string>& lines, std::string_view boundary);

// The From header value: NAME + " <" + ADDR + ">", the name as a quoted
// string when it holds a comma or another character that separates
// addresses.
std::string FromHeader(std::string_view name, std::string_view address);

// "RequestDone Rq=" + the request's ordinal + " Error=" + the code.
std::string RequestDoneLine(TSmtpRequest rq, std::uint16_t error);

// The lines of a body text: split at LF, a CR LF counting as one line end,
// and no empty line after a final line end.
std::vector<std::string> SplitBodyText(std::string_view text);

// Whether body lines must go to the client as its MailMessage (and so be
// encoded) instead of line by line through OnGetData: a line that could
// not go on the wire as it is, or 8-bit text that is not allowed.
bool BodyNeedsMailMessage(const std::vector<std::string>& lines, bool allow8bit);

// The fields of a message as a user fills them.
struct TSmtpMessageFields {
    std::string to, cc, bcc;
    std::string fromAddr, fromName;
    std::string replyTo, returnPath, subject;
    std::vector<std::string> files;
};

// Sets RcptName from To, CC and BCC.
void ApplyRecipients(TSmtpCli& smtp, const TSmtpMessageFields& f);
// Sets the header properties and EmailFiles (which may throw SmtpException
// for a missing file).
void ApplyHeaders(TSmtpCli& smtp, const TSmtpMessageFields& f);
// Hands the body to the client: as MailMessage when it needs encoding,
// else nothing (the caller's OnGetData gives it, see BodyLineForGetData).
// Returns whether it went to MailMessage.
bool ApplyBody(TSmtpCli& smtp, const std::vector<std::string>& lines);
// OnGetData's answer for a body held as lines: line LineNum (from 1), cut
// to MaxLen - 1 bytes, or More false after the last.
void BodyLineForGetData(const std::vector<std::string>& lines, int lineNum, std::string& line,
                        int maxLen, bool& more);

// The SOCKS 5 proxy settings of the window's proxy panel.
using TSmtpSocksSettings = TMailSocksSettings;

// Copies the proxy settings to the client's socket (see ApplyMailSocks).
void ApplySocks(TSmtpCli& smtp, const TSmtpSocksSettings& s);

} // namespace qordex::mail
