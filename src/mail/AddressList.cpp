/*
 * Parses a comma-separated list of mail addresses into name and address pairs, and writes such
 * pairs back as text. ParseAddressList walks the text with a Scanner, which finds the commas,
 * semicolons and colons that stand outside quotes, comments and domain literals. It cuts pieces at
 * commas and semicolons, skips a group's name up to its colon, and hands each piece to
 * ParseMailbox. ParseMailbox accepts an angle address with a display name, or a bare addr-spec
 * whose first comment becomes the name. A piece with no address is carried on and joined with the
 * next piece, so a name that holds a comma still works. On failure, bad receives the offending
 * piece.
 */
#include "mail/AddressList.h"

#include <cstring>

namespace qordex::mail {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Returns a copy with spaces, tabs, CR and LF removed from both ends; an input that is all blanks
// gives an empty string.
std::string TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

// RFC 5322 atext, and bytes from 128 up (RFC 6532 allows UTF-8 there).
bool IsAtext(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80)
        return true;
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
        return true;
    // The zero check is needed because strchr also finds the terminating NUL, so without it a NUL
    // byte would pass as atext.
    return u != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// A dot-atom is atext runs separated by single dots, with no dot at either end: a.b passes, while
// .a, a. and a..b fail.
bool IsDotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.')
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '.') {
            // Reading s[i + 1] here stays in range because the last character is known not to be a
            // dot.
            if (s[i + 1] == '.')
                return false;
        } else if (!IsAtext(s[i])) {
            return false;
        }
    }
    return true;
}

bool IsQuotedLocal(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"')
        return false;
    // Only the characters between the quotes are checked. Control bytes and DEL are refused, a
    // backslash marks the next character as escaped, and an unescaped quote makes the result
    // false.
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        const auto u = static_cast<unsigned char>(s[i]);
        if (u < 32 || u == 127)
            return false;
        if (s[i] == '\\') {
            // The escaped character must come before the closing quote. In "ab\" the backslash
            // would escape the final quote, so the string is refused.
            if (++i + 1 >= s.size())
                return false;
        } else if (s[i] == '"') {
            return false;
        }
    }
    return true;
}

// local-part "@" domain, the domain a dot-atom or a [literal].
bool IsAddrSpec(std::string_view s) {
    // Splitting at the last @ lets a quoted local part hold an @ of its own, as in "a@b"@x.org. A
    // missing @, an empty local part or an empty domain fails at once.
    const std::size_t at = s.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == s.size())
        return false;
    const std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
    if (!IsDotAtom(local) && !IsQuotedLocal(local))
        return false;
    if (domain.front() == '[') {
        if (domain.back() != ']')
            return false;
        // Inside a domain literal only blanks, control bytes, brackets and backslashes are
        // refused; the text is not checked any further.
        for (const char c : domain.substr(1, domain.size() - 2))
            if (static_cast<unsigned char>(c) <= 32 || c == '[' || c == ']' || c == '\\')
                return false;
        return true;
    }
    return IsDotAtom(domain);
}

// The words of a display name: quoted strings unquoted, comments left out,
// runs of white space as one space.
std::string PhraseText(std::string_view s, std::string* comment = nullptr) {
    std::string out;
    bool space = false;
    // put writes one space for any gap seen since the last character, and only once output exists.
    // Leading blanks therefore vanish, and trailing ones are never written.
    auto put = [&](char c) {
        if (space && !out.empty())
            out += ' ';
        space = false;
        out += c;
    };
    // For John (Sales) "Q. Smith" the result is John Q. Smith and the comment is Sales.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            // Quoted characters go straight to put, so blanks inside quotes are kept one for one,
            // and a backslash yields the character after it.
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] == '\\' && i + 1 < s.size())
                    ++i;
                put(s[i]);
            }
        } else if (c == '(') {
            int depth = 1;
            std::string text;
            // Collects the comment with nested parentheses kept and the outermost pair dropped; an
            // unclosed comment runs to the end of s.
            for (++i; i < s.size() && depth > 0; ++i) {
                if (s[i] == '\\' && i + 1 < s.size())
                    text += s[++i];
                else if (s[i] == '(')
                    ++depth, text += '(';
                else if (s[i] == ')' && --depth > 0)
                    text += ')';
                else if (depth > 0)
                    text += s[i];
            }
            // The loop has already stepped past the closing parenthesis. Stepping back one keeps
            // the outer loop's ++i from skipping a character.
            --i;
            if (comment && comment->empty())
                *comment = TrimBlanks(text);
            space = true;
        } else if (IsBlank(c)) {
            space = true;
        } else {
            put(c);
        }
    }
    return out;
}

// Ok means a usable address. NoAddress means no @ and no angle bracket, possibly part of a name
// cut at a comma. Bad covers everything else.
enum class Mailbox { Ok, NoAddress, Bad };

// Where the quoted strings, comments and literals of a piece are, so that
// the separators inside them are not taken as such.
struct Scanner {
    std::string_view s;
    std::size_t i = 0;
    // This state carries across Step calls: whether a quoted string is open, how deeply comments
    // are nested, and whether a [literal] is open.
    bool quote = false;
    int comment = 0;
    bool literal = false;
    // Moves over one character; true when it stood outside every quoted
    // part (and may be a separator).
    bool Step() {
        // Inside quotes and comments a backslash also consumes the next character, while a literal
        // ends at the first ] with no escape. An opening character returns false itself, so only
        // plain text can act as a separator.
        const char c = s[i++];
        if (quote) {
            if (c == '\\' && i < s.size())
                ++i;
            else if (c == '"')
                quote = false;
            return false;
        }
        if (comment > 0) {
            if (c == '\\' && i < s.size())
                ++i;
            else if (c == '(')
                ++comment;
            else if (c == ')')
                --comment;
            return false;
        }
        if (literal) {
            if (c == ']')
                literal = false;
            return false;
        }
        if (c == '"') {
            quote = true;
            return false;
        }
        if (c == '(') {
            comment = 1;
            return false;
        }
        if (c == '[') {
            literal = true;
            return false;
        }
        return true;
    }
};

Mailbox ParseMailbox(std::string_view t, TMailAddress& out) {
    Scanner sc{t};
    std::size_t lt = std::string_view::npos;
    while (sc.i < t.size()) {
        const std::size_t at = sc.i;
        // Only a < outside quotes, comments and literals starts an angle address, so a quoted name
        // such as "a<b" is not split at its <.
        if (sc.Step() && t[at] == '<') {
            lt = at;
            break;
        }
    }
    if (lt != std::string_view::npos) {
        const std::size_t gt = t.find('>', lt + 1);
        if (gt == std::string_view::npos)
            return Mailbox::Bad;
        std::string address = TrimBlanks(t.substr(lt + 1, gt - lt - 1));
        // An obsolete source route ("<@relay:addr>") leads to the same mailbox.
        if (!address.empty() && address[0] == '@') {
            const std::size_t colon = address.find(':');
            if (colon == std::string::npos)
                return Mailbox::Bad;
            address.erase(0, colon + 1);
        }
        std::string rest;
        if (!IsAddrSpec(address) || !PhraseText(t.substr(gt + 1), &rest).empty())
            return Mailbox::Bad;
        // The name is the phrase before <. For example, a joined piece gives Smith, John, and an
        // empty phrase gives an empty name.
        out.name = PhraseText(t.substr(0, lt));
        out.address = std::move(address);
        return Mailbox::Ok;
    }
    // addr-spec, perhaps with a comment that names it: "js@x.org (John)".
    std::string comment, bare;
    // Builds the address with each comment replaced by one space and quoted text copied unchanged,
    // quotes and escapes included.
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            // A quoted local part goes through as it is.
            bare += c;
            for (++i; i < t.size(); ++i) {
                bare += t[i];
                if (t[i] == '\\' && i + 1 < t.size())
                    bare += t[++i];
                else if (t[i] == '"')
                    break;
            }
        } else if (c == '(') {
            int depth = 1;
            std::size_t j = i + 1;
            for (; j < t.size() && depth > 0; ++j) {
                if (t[j] == '\\' && j + 1 < t.size())
                    ++j;
                else if (t[j] == '(')
                    ++depth;
                else if (t[j] == ')')
                    --depth;
            }
            if (comment.empty())
                PhraseText(t.substr(i, j - i), &comment);
            bare += ' ';
            // j already stands past the closing parenthesis, and the loop's ++i makes up the
            // difference.
            i = j - 1;
        } else {
            bare += c;
        }
    }
    const std::string address = TrimBlanks(bare);
    if (IsAddrSpec(address)) {
        out.name = comment;
        out.address = address;
        return Mailbox::Ok;
    }
    // A piece such as Smith, with no @ and no < or >, may be the first part of a name split at a
    // comma. It is reported as NoAddress so that the caller can carry it on.
    return address.find('@') == std::string::npos && address.find_first_of("<>") == std::string::npos
               ? Mailbox::NoAddress
               : Mailbox::Bad;
}

} // namespace

bool ParseAddressList(std::string_view text, std::vector<TMailAddress>& out, std::string& bad) {
    std::size_t start = 0;      // the piece under way
    std::string carry;          // pieces without an address, waiting for a name's end
    std::string carryFirst;     // the first of them, for the error
    bool inGroup = false;
    // finish parses the text from start up to end and moves start past the separator. It then
    // appends a mailbox, carries a nameless piece on, or sets bad and returns false.
    auto finish = [&](std::size_t end, char separator) {
        const std::string piece = TrimBlanks(text.substr(start, end - start));
        start = end + 1;
        const std::string whole = carry.empty() ? piece : carry + ", " + piece;
        // Empty pieces are skipped when nothing is carried, so doubled or trailing commas and an
        // empty group such as Team:; add nothing.
        if (piece.empty() && carry.empty())
            return true;
        TMailAddress a;
        switch (ParseMailbox(whole, a)) {
        case Mailbox::Ok:
            out.push_back(std::move(a));
            carry.clear();
            carryFirst.clear();
            return true;
        case Mailbox::NoAddress:
            // "Smith, John <js@x.org>": the rest of the name may follow.
            if (separator == ',') {
                if (carry.empty())
                    carryFirst = piece;
                carry = whole;
                return true;
            }
            // A nameless piece before ; or the end of the text can no longer be completed, so it
            // fails.
            break;
        case Mailbox::Bad:
            break;
        }
        // The error names the first carried piece when there is one, since that is where the
        // unfinished name began.
        bad = carry.empty() ? piece : carryFirst;
        return false;
    };
    Scanner sc{text};
    while (sc.i < text.size()) {
        const std::size_t at = sc.i;
        if (!sc.Step())
            continue;
        const char c = text[at];
        if (c == '<') {
            // The angle address is one piece, whatever it holds.
            const std::size_t gt = text.find('>', at);
            // Jumping past > keeps commas and colons inside the brackets, such as a source route's
            // colon, from acting as separators. Without a >, the rest of the text joins this piece
            // and ParseMailbox reports it as Bad.
            sc.i = gt == std::string_view::npos ? text.size() : gt + 1;
        } else if (c == ',') {
            if (!finish(at, ','))
                return false;
        } else if (c == ';') {
            if (!finish(at, ';'))
                return false;
            inGroup = false;
        } else if (c == ':' && carry.empty()) {
            if (inGroup) {
                bad = TrimBlanks(text.substr(start, at - start + 1));
                return false;
            }
            // A group's name: what follows, up to ";", are its members.
            inGroup = true;
            // The group's name is dropped: start moves past the colon, so only the members become
            // pieces.
            start = at + 1;
        }
    }
    // An unclosed quote or comment fails, and bad gets the unfinished piece or the first carried
    // one.
    if (sc.quote || sc.comment > 0) {
        bad = TrimBlanks(carry.empty() ? text.substr(start) : std::string_view(carryFirst));
        return false;
    }
    // Separator 0 makes a name still carried at the end of the text fail instead of waiting for
    // more.
    return finish(text.size(), 0);
}

std::string FormatMailAddress(const TMailAddress& a) {
    if (a.name.empty())
        return a.address;
    // A name is always written in quotes, with each quote and backslash preceded by a backslash,
    // which PhraseText undoes when the text is parsed; an empty name gives the bare address.
    std::string out = "\"";
    for (const char c : a.name) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\" <" + a.address + ">";
}

std::string FormatAddressList(const std::vector<TMailAddress>& list) {
    std::string out;
    // Entries are joined with ", ", and an empty list gives an empty string.
    for (const TMailAddress& a : list)
        out += (out.empty() ? "" : ", ") + FormatMailAddress(a);
    return out;
}

} // namespace qordex::mail
