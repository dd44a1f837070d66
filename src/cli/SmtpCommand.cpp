// qordex-cli smtp: the SMTP client tool without its window.  It fills the
// client as a user of the window would, then runs Open (HELO, or EHLO and
// AUTH), Mail and Quit, stopping at the first failure (still quitting).

#include "base/Text.h"
#include "cli/Command.h"
#include "mail/AddressList.h"
#include "mail/EmailSend.h"
#include "mail/SmtpProt.h"
#include "mail/SmtpText.h"
#include "net/WSocket.h"
#include "platform/MessageLoop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qordex::cli {
namespace {

using namespace qordex::mail;

// This name prefixes every usage error and every failure message of the command.
constexpr const char* kName = "smtp";

void PrintHelp() {
    std::printf(
        "Usage: qordex-cli smtp --server HOST [--port N] --from ADDR [--from-name NAME]\n"
        "                       --to LIST... [--cc LIST]... [--bcc LIST]... [--subject TEXT]\n"
        "                       [--body FILE|-] [--attach FILE]... [--helo NAME]\n"
        "                       [--auth plain|login|cram-md5|cram-sha1|auto --user U\n"
        "                        --password P] [--socks HOST:PORT [--socks-user U\n"
        "                        --socks-pass P]] [--timeout S] [--skip-refused] [-v]\n\n"
        "Sends one mail: connects, greets with HELO (or EHLO and AUTH with --auth),\n"
        "sends the message and quits.  Non-ASCII text in headers is sent as encoded\n"
        "words and a body that needs it goes quoted-printable (charset utf-8).\n\n"
        "  --server HOST     the SMTP server, a name or dotted address\n"
        "  --port N          port number or service name (default smtp, 25)\n"
        "  --from ADDR       sender address (envelope, From, Reply-To, Return-Path)\n"
        "  --from-name NAME  display name of the From header\n"
        "  --to, --cc LIST   recipients, each in its header; repeat for more.  A list\n"
        "                    as in a mail header: 'Smith, John <js@x.org>, ann@y.org',\n"
        "                    quoted names, groups ('team: a@x.org, b@x.org;')\n"
        "  --bcc LIST        recipients in no header\n"
        "  --subject TEXT    the subject\n"
        "  --body FILE|-     the body text from a file or standard input\n"
        "  --attach FILE     a file to attach; repeat for more\n"
        "  --helo NAME       the name to greet with (default: this host's name)\n"
        "  --auth TYPE       authenticate; no mail goes out unless it succeeds\n"
        "  --user U, --password P   the account for --auth\n"
        "  --socks HOST:PORT through a SOCKS 5 server\n"
        "  --socks-user U, --socks-pass P   the SOCKS 5 user name and password\n"
        "  --timeout S       give up after S seconds without a word while connecting\n"
        "                    and for each command (default 60); the answer to the\n"
        "                    end of the message may take 10 minutes (RFC 5321)\n"
        "  --skip-refused    send to the recipients the server accepts; the refused\n"
        "                    ones are listed and the exit status is then 1\n"
        "  -v                print the dialogue and each request's end\n"
        "  -h, --help        show this help\n\n"
        "Exit status: 0 when the server accepted the message for every recipient, 1\n"
        "when it refused (a refused recipient is named with the server's reply), the\n"
        "network failed or the time ran out, 2 for bad usage (nothing is sent).\n");
}

struct Options {
    std::string server, port = "smtp", from, fromName, subject, helo;
    std::vector<std::string> to, cc, bcc, attach;
    // Empty means no --body was given. "-" means the body is read from standard input.
    std::optional<std::string> body;
    TSmtpAuthType auth = smtpAuthNone;
    std::string user, password;
    std::string socks, socksUser, socksPass;
    int timeout = 60;
    bool verbose = false;
    bool skipRefused = false;
};

// RFC 5321, 4.5.3.2.6: the answer to the final dot may take 10 minutes.
constexpr int kDataTerminationSeconds = 600;

// The address lists given with one option, as one list.
std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}

// Parses the arguments; returns -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, Options& o) {
    // Set by any --auth, including "auto", so that the user and password are then required.
    bool haveAuth = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            PrintHelp();
            return 0;
        }
        if (arg == "-v" || arg == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (arg == "--skip-refused") {
            o.skipRefused = true;
            continue;
        }
        std::string value;
        bool missing = false;
        // These locals are fresh for each argument, so the checks below run only when this
        // argument set them.
        std::string auth, timeout;
        // These options may be repeated. Each value is appended to its list.
        struct Multi {
            const char* name;
            std::vector<std::string>* field;
        } multis[] = {{"--to", &o.to}, {"--cc", &o.cc}, {"--bcc", &o.bcc}, {"--attach", &o.attach}};
        const char* single = TakeTextOption(argc, argv, i,
                                            {{"--server", &o.server},
                                             {"--port", &o.port},
                                             {"--from", &o.from},
                                             {"--from-name", &o.fromName},
                                             {"--subject", &o.subject},
                                             {"--helo", &o.helo},
                                             {"--user", &o.user},
                                             {"--password", &o.password},
                                             {"--auth", &auth},
                                             {"--timeout", &timeout},
                                             {"--socks", &o.socks},
                                             {"--socks-user", &o.socksUser},
                                             {"--socks-pass", &o.socksPass}},
                                            missing);
        if (single && missing)
            return UsageError(kName, std::string(single) + " needs a value");
        bool taken = single != nullptr;
        for (const Multi& m : multis)
            if (!taken && TakeOption(argc, argv, i, m.name, value, missing)) {
                if (missing || value.empty())
                    return UsageError(kName, std::string(m.name) + " needs a value");
                m.field->push_back(value);
                taken = true;
            }
        // --body is tried last. If it is given twice, the later one wins.
        if (!taken && TakeOption(argc, argv, i, "--body", value, missing)) {
            if (missing || value.empty())
                return UsageError(kName, "--body needs a file name or -");
            o.body = value;
            taken = true;
        }
        if (!taken)
            return UsageError(kName, "unknown option '" + arg + "'");
        if (!auth.empty()) {
            const std::string a = AsciiLower(auth);
            haveAuth = true;
            if (a == "plain")
                o.auth = smtpAuthPlain;
            else if (a == "login")
                o.auth = smtpAuthLogin;
            else if (a == "cram-md5")
                o.auth = smtpAuthCramMD5;
            else if (a == "cram-sha1")
                o.auth = smtpAuthCramSha1;
            else if (a == "auto")
                o.auth = smtpAuthAutoSelect;
            else
                return UsageError(kName, "unknown --auth type '" + auth +
                                             "' (plain, login, cram-md5, cram-sha1 or auto)");
        }
        if (!timeout.empty()) {
            const auto s = ParseTimeoutSeconds(timeout);
            if (!s)
                return UsageError(kName,
                                  "--timeout takes whole seconds from 1 (got '" + timeout + "')");
            o.timeout = *s;
        }
    }
    if (o.server.empty())
        return UsageError(kName, "--server is missing");
    if (o.from.empty())
        return UsageError(kName, "--from is missing");
    if (o.to.empty() && o.cc.empty() && o.bcc.empty())
        return UsageError(kName, "no recipient (--to, --cc or --bcc)");
    if (haveAuth && (o.user.empty() || o.password.empty()))
        return UsageError(kName, "--auth needs --user and --password");
    if (!o.socks.empty()) {
        // For example, "proxy:1080" passes, while ":1080", "proxy:" and "proxy" are refused. rfind
        // means that the last colon separates the port.
        const std::size_t colon = o.socks.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == o.socks.size())
            return UsageError(kName, "--socks wants HOST:PORT (got '" + o.socks + "')");
    } else if (!o.socksUser.empty() || !o.socksPass.empty()) {
        return UsageError(kName, "--socks-user and --socks-pass go with --socks");
    }
    try {
        WSocketResolvePort(o.port, "tcp");
    } catch (const ESocketException&) {
        return UsageError(kName,
                          "--port must be a port number or service name (got '" + o.port + "')");
    }
    // These values end up in commands or headers, so a CR, LF or NUL in any of them is a usage
    // error.
    std::vector<std::pair<const char*, std::string>> values = {
        {"--server", o.server},       {"--port", o.port},
        {"--from", o.from},           {"--from-name", o.fromName},
        {"--subject", o.subject},     {"--helo", o.helo},
        {"--user", o.user},           {"--password", o.password},
        {"--socks", o.socks},         {"--socks-user", o.socksUser},
        {"--socks-pass", o.socksPass}};
    for (const auto* list : {&o.to, &o.cc, &o.bcc, &o.attach})
        for (const std::string& v : *list)
            values.push_back({"an address or file", v});
    for (const auto& [name, v] : values)
        if (HasLineBreakOrNul(v))
            return UsageError(kName, std::string(name) + " holds a CR, LF or NUL byte");
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"--to", &o.to}, {"--cc", &o.cc}, {"--bcc", &o.bcc}};
    // Each --to, --cc and --bcc value is parsed now, so a bad address is a usage error before
    // anything is sent. A list that holds no address, such as an empty group "team:;", is refused
    // as well.
    for (const auto& [name, list] : lists)
        for (const std::string& v : *list) {
            std::vector<TMailAddress> addresses;
            std::string bad;
            if (!ParseAddressList(v, addresses, bad))
                return UsageError(kName, "'" + bad + "' in " + name + " is no mail address");
            if (addresses.empty())
                return UsageError(kName, std::string(name) + " '" + v + "' holds no address");
        }
    return -1;
}

// Reads the whole source in binary mode. The result is false when the file cannot be opened or the
// read fails. An empty file gives an empty text and true.
bool ReadBody(const std::string& source, std::string& text) {
    if (source == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
        return !std::cin.bad();
    }
    std::ifstream in(source, std::ios::binary);
    if (!in)
        return false;
    text.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

int RunSmtp(int argc, char** argv) {
    Options o;
    if (int rc = ParseArgs(argc, argv, o); rc >= 0)
        return rc;
    std::vector<std::string> body;
    if (o.body) {
        std::string text;
        if (!ReadBody(*o.body, text))
            return UsageError(kName, "cannot read the body from '" + *o.body + "'");
        // The lines are kept in `body` for ApplyBody, OnGetData and the boundary check.
        body = SplitBodyText(text);
    }

    TSmtpCli smtp;
    smtp.SetHost(o.server);
    smtp.SetPort(o.port);
    smtp.SetSignOn(o.helo);
    smtp.SetAuthType(o.auth);
    smtp.SetUsername(o.user);
    smtp.SetPassword(o.password);
    smtp.SetCharSet("utf-8");
    // With 8-bit characters off, text that needs it goes quoted-printable in utf-8, as the help
    // says.
    smtp.SetAllow8bitChars(false);
    smtp.SetFromName(o.from);
    if (!o.socks.empty()) {
        const std::size_t colon = o.socks.rfind(':');
        TSmtpSocksSettings socks;
        socks.use = true;
        // ParseArgs has already checked that a colon exists with text on both sides, so this split
        // cannot fail.
        socks.address = o.socks.substr(0, colon);
        socks.port = o.socks.substr(colon + 1);
        // Unlike the pop3 command, a SOCKS password alone also turns authentication on.
        socks.authenticate = !o.socksUser.empty() || !o.socksPass.empty();
        socks.user = o.socksUser;
        socks.password = o.socksPass;
        ApplySocks(smtp, socks);
    }
    TSmtpMessageFields fields;
    fields.to = Join(o.to);
    fields.cc = Join(o.cc);
    fields.bcc = Join(o.bcc);
    fields.fromAddr = o.from;
    fields.fromName = o.fromName;
    // The sender address is used for Reply-To and Return-Path as well.
    fields.replyTo = o.from;
    fields.returnPath = o.from;
    fields.subject = o.subject;
    fields.files = o.attach;
    try {
        // A SmtpException thrown here is reported as bad usage (status 2), because nothing has
        // been sent yet.
        ApplyRecipients(smtp, fields);
        ApplyHeaders(smtp, fields);
    } catch (const SmtpException& e) {
        return UsageError(kName, e.what());
    }
    // When ApplyBody returns false, the lines are handed over one at a time through OnGetData. The
    // lambda holds body by reference, and body lives until RunSmtp returns.
    if (!ApplyBody(smtp, body))
        smtp.OnGetData = [&](TCustomSmtpClient*, int n, std::string& line, int maxLen, bool& more) {
            BodyLineForGetData(body, n, line, maxLen, more);
        };

    smtp.SetSkipRefusedRcpt(o.skipRefused);
    // Reports whether a candidate boundary string occurs in the body lines.
    smtp.OnCheckBoundary = [&](TSmtpCli*, const std::string& boundary, bool& clash) {
        clash = LinesHoldBoundary(body, boundary);
    };

    using Clock = std::chrono::steady_clock;
    auto lastWord = Clock::now();
    smtp.OnDisplay = [&](TCustomSmtpClient*, const std::string& msg) {
        lastWord = Clock::now();
        if (o.verbose)
            PrintLine(msg);
    };
    // The stage of the dialogue, for the time allowed and for what a
    // failure says: the last command sent, and the server's last refusal.
    std::string lastCommand, serverRefusal;
    // Records the last command sent. It chooses the time allowed and the wording of a failure.
    smtp.OnCommand = [&](TCustomSmtpClient*, const std::string& cmd) { lastCommand = cmd; };
    smtp.OnResponse = [&](TCustomSmtpClient*, const std::string& line) {
        // Keeps the last line of a 4xx or 5xx reply. For example, "550-User unknown" is skipped as
        // a continuation line, while "550 No such user" and a bare "452" are kept.
        if (line.size() >= 3 && (line[0] == '4' || line[0] == '5') &&
            (line.size() == 3 || line[3] != '-'))
            serverRefusal = line;
    };
    // After ".", the limit is max(timeout, 600). For example, --timeout 60 gives 600 and --timeout
    // 900 gives 900.
    auto silence = [&] {
        return lastCommand == "." ? std::max(o.timeout, kDataTerminationSeconds) : o.timeout;
    };

    enum class Phase { Open, Mail, Quit, Done } phase = Phase::Open;
    // Empty until the Mail request ends. 0 means the server accepted the message.
    std::optional<int> mailResult;
    std::vector<std::string> failure;
    // Only the first failure is kept. A closed connection is worded by stage, an empty line
    // becomes the error code, and the server's refusal is added unless the line already holds it.
    auto fail = [&](std::string line, std::uint16_t error) {
        if (!failure.empty())
            return;
        if (error == kSmtpClosed && (lastCommand == "DATA" || lastCommand == "."))
            line = "the server closed the connection during the message: it was not delivered";
        else if (error == kSmtpClosed)
            line = "the server closed the connection" +
                   (lastCommand.empty() ? std::string() : " after \"" + lastCommand + "\"") +
                   (line.empty() ? std::string() : " (" + line + ")");
        if (line.empty())
            line = "the request failed with code " + std::to_string(error);
        // The server's own words, when the line above is not them.
        if (!serverRefusal.empty() && line.find(serverRefusal) == std::string::npos)
            line += "; the server said: " + serverRefusal;
        failure.push_back(line);
    };
    auto quit = [&] {
        phase = Phase::Quit;
        try {
            smtp.Quit();
        } catch (const SmtpException&) {
            phase = Phase::Done;
        }
    };
    // Every request's end arrives here. The phase decides whether to send the mail, record the
    // result or stop.
    smtp.OnRequestDone = [&](TCustomSmtpClient*, TSmtpRequest rq, std::uint16_t error) {
        lastWord = Clock::now();
        if (o.verbose)
            PrintLine(RequestDoneLine(rq, error));
        switch (phase) {
        case Phase::Open:
            if (error != 0) {
                fail(smtp.ErrorMessage(), error);
                quit();
            } else if (o.auth != smtpAuthNone && !smtp.Authenticated()) {
                fail(smtp.ErrorMessage().empty()
                         ? "the server offers no authentication"
                         : smtp.ErrorMessage() + " (no authentication: nothing sent)",
                     error);
                quit();
            } else {
                phase = Phase::Mail;
                try {
                    smtp.Mail();
                } catch (const SmtpException& e) {
                    fail(e.what(), 0);
                    quit();
                }
            }
            break;
        case Phase::Mail:
            mailResult = error;
            if (error != 0) {
                // A refused recipient is named with the server's reply.
                const std::vector<std::string> refused = RefusedRecipientLines(smtp);
                // The refused-recipient lines are used only when the failure came at a RCPT
                // command. Any other failure goes through fail().
                if (!refused.empty() && lastCommand.rfind("RCPT", 0) == 0) {
                    failure = refused;
                    if (o.skipRefused)
                        failure.push_back("every recipient was refused: nothing sent");
                } else {
                    fail(smtp.ErrorMessage(), error);
                }
            }
            // The session quits whether Mail succeeded or failed.
            quit();
            break;
        case Phase::Quit:
        // The end of QUIT, or any late end, finishes the wait.
        case Phase::Done:
            phase = Phase::Done;
            break;
        }
    };

    CatchInterrupt();
    try {
        // Open only starts the dialogue. A throw here means nothing was sent.
        smtp.Open();
    } catch (const SmtpException& e) {
        return Failure(kName, {e.what()});
    }
    // silence is passed as a function, so the limit grows once "." has been sent.
    const WaitEnd end = WaitWhileTalking([&] { return phase == Phase::Done; }, lastWord, silence);
    if (end == WaitEnd::Interrupted) {
        smtp.Abort();
        return Failure(kName, {"interrupted"});
    }
    // Sent, but not to everyone: the refused recipients are the failure.
    auto partly = [&]() -> int {
        std::vector<std::string> lines = RefusedRecipientLines(smtp);
        if (lines.empty())
            return 0;
        lines.push_back("sent to " + std::to_string(smtp.RcptAccepted()) + " of " +
                        std::to_string(smtp.RcptAccepted() + int(smtp.RcptRefused().size())) +
                        " recipients");
        return Failure(kName, lines);
    };
    const bool timedOut = end == WaitEnd::Silent;
    if (timedOut) {
        smtp.OnRequestDone = nullptr;
        smtp.Abort();
        // The message was accepted: only the goodbye is missing.
        if (mailResult == 0)
            return partly();
        // The time reported is the limit in force at that moment, so after "." it is at least 600.
        return Failure(kName, {"no answer from " + o.server + " within " +
                               std::to_string(silence()) + " s" +
                               (lastCommand.empty() ? std::string()
                                                    : " (after \"" + lastCommand + "\")")});
    }
    // Once the message was accepted, a failure at QUIT does not change the result. Only refused
    // recipients make the exit status 1.
    if (mailResult == 0)
        return partly();
    // An empty failure list still produces one line, so the failure is never silent.
    return Failure(kName, failure.empty() ? std::vector<std::string>{"the request failed"} : failure);
}

const Registration reg{kName, "send a mail to an SMTP server", RunSmtp};

} // namespace
} // namespace qordex::cli
