#pragma once
// Address lists as a user types them into To, Cc and Bcc, read by RFC 5322
// (3.4): mailboxes ("Name" <addr>, Name <addr>, addr, addr (Name)) and
// groups ("team: a@x, b@x;") separated by commas; a semicolon outside a
// group separates too, as the SMTP window has always taken it.  A display
// name may hold commas when quoted; one left unquoted ("Smith, John
// <js@x.org>") is taken as the name it plainly is, since a piece without
// any address cannot stand alone.

#include <string>
#include <string_view>
#include <vector>

namespace qordex::mail {

struct TMailAddress {
    std::string name;    // the display name, unquoted; may be empty
    std::string address; // local@domain
};

// Reads the list into `out` (appending).  Returns false at the first piece
// that holds no usable address, with that piece (trimmed) in `bad`; `out`
// then keeps what came before it.  An empty or blank text is an empty list.
bool ParseAddressList(std::string_view text, std::vector<TMailAddress>& out, std::string& bad);

// One address as a header shows it: the bare address without a name, else
// the name as an RFC 5322 quoted string, a space and the address in angle
// brackets.
std::string FormatMailAddress(const TMailAddress& a);

// The addresses as a header value, joined by ", ".
std::string FormatAddressList(const std::vector<TMailAddress>& list);

} // namespace qordex::mail
