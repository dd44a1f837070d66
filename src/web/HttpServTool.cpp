/*
 * Runs a small HTTP server on top of THttpServer and reports what it does through the tool's own
 * callbacks. The constructor routes the server's start, stop, connect, disconnect and request
 * events to those callbacks and to the handlers below, and Start configures the server and
 * listens. A GET of "/Variables" is answered with a page of request values. A POST to "/Form" has
 * its body collected by PostedData over one or more calls into the connection's PostedData buffer,
 * and SendForm then answers with the decoded "Name" field. ClientLine gives each connection a text
 * line whose leading hex id Disconnect can use to find that connection again.
 */
#include "web/HttpServTool.h"

#include "base/Text.h"
#include "tools/HexText.h"

#include <cstdio>
#include <ctime>

namespace qordex::web {

namespace {

// Lowers both strings before searching, so "/a/VARIABLES" contains "/Variables".
bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
    return AsciiLower(text).find(AsciiLower(part)) != std::string::npos;
}

// Form data: "+" is a space and "%XX" that byte.
std::string FormDecode(std::string_view s) {
    std::string out;
    // A "%" not followed by two hex digits is copied as it is; for example "a+b%21" decodes to "a
    // b!".
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 &&
                   HexDigitValue(s[i + 2]) >= 0) {
            out += char(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// If there is no NUL, find returns npos and the whole string is kept; for the PostedData buffer
// this drops the unfilled zero tail.
std::string UpToZero(const std::string& s) {
    return s.substr(0, s.find('\0'));
}

} // namespace

THttpServTool::THttpServTool() {
    // A burst of connects waits in the queue instead of being dropped.
    server_.SetListenBacklog(TWSocketServer::kDefaultListenBacklog);
    server_.SetLingerOnOff(wsLingerOn);
    server_.SetLingerTimeout(1);
    // Start sets the client class again just before listening.
    server_.SetClientClass<TMyHttpConnection>();
    server_.OnServerStarted = [this](THttpServer*) {
        Log("Server started");
        if (OnStarted)
            OnStarted();
    };
    server_.OnServerStopped = [this](THttpServer*) {
        Log("Server closed.");
        if (OnStopped)
            OnStopped();
    };
    server_.OnClientConnect = [this](THttpServer*, THttpConnection* c, std::uint16_t) {
        if (OnClientAdded)
            OnClientAdded(ClientLine(c));
    };
    server_.OnClientDisconnect = [this](THttpServer*, THttpConnection* c, std::uint16_t) {
        // The leaving connection still counts here.
        if (OnClientRemoved)
            OnClientRemoved(ClientLine(c), server_.ClientCount() <= 1);
    };
    server_.OnGetDocument = [this](THttpServer*, THttpConnection* c, THttpGetFlag& f) {
        GetDocument(c, f);
    };
    server_.OnHeadDocument = [this](THttpServer*, THttpConnection* c, THttpGetFlag&) {
        LogRequest(c, "HEAD");
    };
    server_.OnPostDocument = [this](THttpServer*, THttpConnection* c, THttpGetFlag& f) {
        PostDocument(c, f);
    };
    server_.OnPostedData = [this](THttpServer*, THttpConnection* c, std::uint16_t) {
        PostedData(c);
    };
}

// Clears the lifecycle handlers that capture this; the document handlers stay set.
THttpServTool::~THttpServTool() {
    server_.OnServerStarted = nullptr;
    server_.OnServerStopped = nullptr;
    server_.OnClientConnect = nullptr;
    server_.OnClientDisconnect = nullptr;
}

// If the server is already listening, SetAddr and SetPort each stop and restart it, and the final
// Start then returns at once.
void THttpServTool::Start(const std::string& addr, const std::string& port, int maxClients,
                          const std::string& docDir, const std::string& defaultDoc) {
    server_.SetDocDir(Trim(docDir));
    server_.SetDefaultDoc(Trim(defaultDoc));
    server_.SetAddr(addr);
    server_.SetPort(port);
    server_.SetMaxClients(maxClients);
    server_.SetClientClass<TMyHttpConnection>();
    server_.Start();
}

void THttpServTool::Stop() {
    server_.Stop();
}

void THttpServTool::Log(const std::string& line) {
    if (OnLog)
        OnLog(line);
}

std::string THttpServTool::ClientLine(THttpConnection* c) {
    char id[32];
    // The client number is printed as six uppercase hex digits, so 255 gives "0000FF | addr :
    // port".
    std::snprintf(id, sizeof id, "%06X", unsigned(c->ClientNumber()));
    return std::string(id) + " | " + c->GetPeerAddr() + " : " + c->GetPeerPort();
}

// Reads back the hex id that ClientLine puts at the front of the line and compares it with each
// client's number.
bool THttpServTool::Disconnect(const std::string& clientLine) {
    const std::uint32_t id = HexTextToInt(clientLine);
    for (int i = 0; i < server_.ClientCount(); ++i) {
        THttpConnection* c = server_.Client(i);
        if (c && std::uint32_t(c->ClientNumber()) == id) {
            try {
                // An exception from Shutdown is swallowed, and a found client still returns true.
                c->Shutdown(1);
            } catch (...) {
            }
            return true;
        }
    }
    return false;
}

void THttpServTool::LogRequest(THttpConnection* c, const char* what) {
    // Numbers every logged request since the tool was made, printed at least four wide with the
    // local time.
    ++requestCount_;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char head[64];
    std::snprintf(head, sizeof head, "%4d | %02d:%02d:%02d | ", requestCount_, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    Log(head + c->GetPeerAddr() + " | " + what + ": " + c->Path());
    if (!ShowHeaders)
        return;
    // Header lines are numbered from 1 within each request.
    int n = 0;
    for (const std::string& line : c->RequestHeader())
        Log("     HDR" + std::to_string(++n) + ") " + line);
}

void THttpServTool::GetDocument(THttpConnection* c, THttpGetFlag& flag) {
    LogRequest(c, "GET");
    // A request the engine refuses (no credentials, outside the root) is
    // refused for the built-in pages too.
    const bool allowed = flag == hgSendDoc || flag == hgSendDirList;
    // The path is matched anywhere and in any case. hgWillSendMySelf stops ActOnFlag from sending
    // the engine's own answer as well.
    if (allowed && ContainsIgnoreCase(c->Path(), "/Variables")) {
        SendVariables(c);
        flag = hgWillSendMySelf;
    }
}

void THttpServTool::SendVariables(THttpConnection* c) {
    // Every value comes from the client, so each is escaped before it
    // becomes part of the page.
    const std::pair<const char*, std::string> vars[] = {
        {"CONTENT_TYPE", c->RequestContentType()},
        {"CONTENT_LENGTH", std::to_string(c->RequestContentLength())},
        {"SCRIPT_NAME", c->Path()},
        {"REQUEST_METHOD", c->Method()},
        {"HTTP_REFERER", c->RequestReferer()},
        {"HTTP_AUTHORIZATION", c->RequestAuth()},
        {"HTTP_USER_AGENT", c->RequestUserAgent()},
        {"HTTP_ACCEPT", c->RequestAccept()},
        {"HTTP_ACCEPT_ENCODING", c->RequestAcceptEncoding()},
        {"HTTP_ACCEPT_LANGUAGE", c->RequestAcceptLanguage()},
        {"HTTP_CONNECTION", c->RequestConnection()},
        {"QUERY_STRING", c->Params()},
        {"REMOTE_ADDR", c->GetPeerAddr()},
        {"REMOTE_HOST", c->RequestHost()},
        {"REMOTE_PORT", c->GetPeerPort()},
        {"REQUEST_URI", c->Path() + c->Params()},
        {"REQUEST_URL", c->Path() + c->Params()},
        {"URL", c->RequestHost() + "/" + c->Params()},
        {"SERVER_ADDR", server_.Addr()},
        {"SERVER_PORT", server_.Port()},
    };
    std::string text;
    for (const auto& [name, value] : vars)
        text += std::string(name) + ": " + HtmlEscape(value) + "<br>";
    const std::string body =
        "<html><head><title>Qordex - Server Variables</title></head><body>\r\n" + text +
        "</body></html>\r\n";
    // Content-Length counts the body only, not the header.
    const std::string header = c->Version() + " 200 OK\r\nServer: Qordex web server, version 1.0\r\n" +
                               "Content-Length: " + std::to_string(body.size()) +
                               "\r\nContent-Type: text/html\r\n\r\n";
    // The stream becomes the connection's document, and SendStream rewinds it and starts the
    // answer.
    c->SetDocStream(std::make_unique<TMemoryStream>(header + body));
    c->SendStream();
}

void THttpServTool::PostDocument(THttpConnection* c, THttpGetFlag& flag) {
    LogRequest(c, "POST");
    // hg404 is what the engine leaves when its credential and root checks pass; any other flag is
    // its refusal and is kept.
    if (flag != hg404)
        return; // refused by the engine (no credentials, outside the root)
    auto* my = dynamic_cast<TMyHttpConnection*>(c);
    // Only an exact, case-insensitive "/Form" on a TMyHttpConnection is taken; anything else is
    // answered 404.
    if (!my || !EqualsIgnoreCase(c->Path(), "/Form")) {
        flag = hg404;
        return;
    }
    if (c->RequestContentLength() > kMaxPostedData) {
        // The buffer follows the client's word: a bounded one refuses more.
        c->AnswerAndClose("413 Payload Too Large");
        flag = hgWillSendMySelf;
        return;
    }
    // hgAcceptData makes the connection call OnPostedData, which reaches PostedData, as body bytes
    // arrive.
    flag = hgAcceptData;
    c->SetLineMode(false);
    // One byte more than the body leaves room for the terminating zero.
    my->PostedData.assign(std::size_t(c->RequestContentLength()) + 1, '\0');
    my->PostedDataLen = 0;
    // With no body, no data event follows, so the request is finished and answered here.
    if (c->RequestContentLength() == 0) {
        c->PostedDataReceived();
        SendForm(my);
    }
}

void THttpServTool::PostedData(THttpConnection* c) {
    auto* my = dynamic_cast<TMyHttpConnection*>(c);
    if (!my)
        return;
    // For example, with Content-Length 10 and 4 bytes held, at most 6 more are read.
    const long long remaining = c->RequestContentLength() - my->PostedDataLen;
    if (remaining <= 0) {
        // Bytes beyond the declared length are read and dropped, up to 255 per call.
        char junk[255];
        c->Receive(junk, sizeof junk);
        return;
    }
    const int n = c->Receive(my->PostedData.data() + my->PostedDataLen, int(remaining));
    // Returning without reading makes the connection's input loop stop until more data arrives.
    if (n <= 0)
        return;
    my->PostedDataLen += n;
    // The zero after the last byte keeps UpToZero from seeing stale or unfilled bytes.
    my->PostedData[std::size_t(my->PostedDataLen)] = '\0';
    Log("     Data: '" + UrlDecodePath(UpToZero(my->PostedData)) + "'");
    if (my->PostedDataLen < c->RequestContentLength())
        return;
    // The whole body is here: what follows it is the next request.
    c->PostedDataReceived();
    // The path is checked again before answering.
    if (!EqualsIgnoreCase(c->Path(), "/Form"))
        c->Answer404();
    else
        SendForm(my);
}

// Walks the "&"-separated pairs and returns the decoded value of the first one whose name matches
// in any case; pairs without "=" are skipped. "Name=Ann+Lee&x=1" gives "Ann Lee", and no match
// gives an empty string.
std::string THttpServTool::FormField(std::string_view data, std::string_view name) {
    while (!data.empty()) {
        const std::size_t amp = data.find('&');
        const std::string_view pair = data.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && EqualsIgnoreCase(pair.substr(0, eq), name))
            return FormDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        data.remove_prefix(amp + 1);
    }
    return {};
}

void THttpServTool::SendForm(TMyHttpConnection* c) {
    const std::string decoded = UrlDecodePath(UpToZero(c->PostedData));
    const std::string value = FormField(decoded, "Name");
    // The field value is HTML-escaped, and the peer address is inserted as the connection reports
    // it.
    const std::string body =
        "<HTML><HEAD><TITLE>Qordex web server</TITLE></HEAD>\r\n<BODY><H2>Name</H2>\r\n<P>" +
        HtmlEscape(value) + " from " + c->GetPeerAddr() + "</P></BODY></HTML>\r\n";
    const std::string header = c->Version() + " 200 OK\r\nContent-Type: text/html\r\n" +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    c->SetDocStream(std::make_unique<TMemoryStream>(header + body));
    c->SendStream();
}

// Strings that end in "\r\n" close a group: a request line, then its description.
std::vector<std::string> THttpServTool::HelpTexts() {
    return {"\r\n ** Server Self Tests **\r\n", " GET:  host/Variables", "   show server variables\r\n",
            " POST:  host/Form?Name=user", "   data posting example\r\n"};
}

} // namespace qordex::web
