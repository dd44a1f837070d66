/*
 * Implements an event-driven HTTP/1.x client over one control socket. DoRequestAsync resolves the
 * URL and either reuses an open connection with the same host, port, protocol and SOCKS route, or
 * goes through Login, DNS lookup and connect. Once connected, SocketSessionConnected sends the
 * header and any POST or PUT body, one block each time the socket reports data sent. Incoming
 * bytes pass through a line buffer for the status line and header fields, then to the body path,
 * which handles Content-Length, chunked coding and content decoding. Completion is posted through
 * a hidden window, tagged with the request serial; OnSetReady then runs the NTLM and Basic steps,
 * which may post a new log-in, before OnRequestDone is posted. Because handlers fired along the
 * way may end the client, most steps hold a Life guard and stop when Fire, SetState or the guard
 * says so.
 */
#include "web/HttpProt.h"

#include "base/Text.h"
#include "mail/MimeUtil.h"
#include "platform/MessageLoop.h"
#include "web/HttpContCod.h"
#include "web/UrlUtil.h"

#include <QCoreApplication>
#include <QTimeZone>
#include <algorithm>

namespace qordex::web {
namespace {

// Body bytes are read from the system in blocks of this size.
constexpr std::size_t kBodyBlockSize = 256 * 1024;
// The request body is sent in blocks of this size.
constexpr int kSendBlockSize = 8193;

// Set once the application was asked to quit: a blocking request then
// aborts instead of waiting for a server that may never answer.
class QuitWatch : public QObject {
public:
    // The watch is installed on the first call only, through a function-local static. If no
    // application object exists at that moment, it stays null for good and only closingDown() is
    // consulted afterwards.
    static bool Quitting() {
        static QuitWatch* watch = Install();
        return QCoreApplication::closingDown() || (watch && watch->quitting_);
    }

protected:
    // Only notes a Quit event sent to the application object. Returning false lets the event go on
    // to its normal handling, so quitting proceeds unchanged.
    bool eventFilter(QObject* obj, QEvent* event) override {
        if (obj == QCoreApplication::instance() && event->type() == QEvent::Quit)
            quitting_ = true;
        return false;
    }

private:
    // Parenting the watch to the application makes the application delete it, so the filter and
    // its object live and go together.
    static QuitWatch* Install() {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return nullptr;
        auto* w = new QuitWatch;
        w->setParent(app);
        app->installEventFilter(w);
        return w;
    }
    // Once set, it stays true; nothing here clears it.
    bool quitting_ = false;
};

// Indexed by the numeric state value, so the order follows the state enum; HttpStateName guards
// the range.
const char* const kStateNames[] = {
    "httpReady",       "httpNotConnected",  "httpConnected",
    "httpDnsLookup",   "httpDnsLookupDone", "httpWaitingHeader",
    "httpWaitingBody", "httpBodyReceived",  "httpWaitingProxyConnect",
    "httpClosing",     "httpAborting",
};

// The start of a line that broke the protocol, fit to be shown: quoted,
// other bytes than printable ASCII as ".".
std::string PrintablePrefix(const std::string& line) {
    std::string out = "\"";
    // At most the first 40 bytes are shown. A 50-byte line gives a quote, 40 characters, three
    // dots and a closing quote; a 10-byte line gives just the ten characters quoted.
    for (std::size_t i = 0; i < line.size() && i < 40; ++i) {
        const auto u = static_cast<unsigned char>(line[i]);
        // Control bytes and every byte from 0x7F up, each byte of a multibyte UTF-8 character
        // included, are shown as ".".
        out += u >= 0x20 && u < 0x7F ? line[i] : '.';
    }
    return out + (line.size() > 40 ? "...\"" : "\"");
}

// 307 and 308 repeat the request as it was, body included (RFC 9110
// sections 15.4.8 and 15.4.9); the other relocations of a POST become a GET.
bool KeepsMethod(int status) {
    return status == 307 || status == 308;
}

// Gives the text after the last dot, or an empty string when there is none: "index.html" gives
// "html", and "name." gives an empty string.
std::string Extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// "scheme://host:port" with the port written out, for comparing origins.
std::string MakeOrigin(const std::string& proto, const std::string& host, const std::string& port) {
    return AsciiLower(proto.empty() ? "http" : proto) + "://" + AsciiLower(host) + ":" +
           (port.empty() ? "80" : port);
}

// The machine's name for NTLM; empty when the system cannot say.
std::string WorkstationName() {
    // Any exception from the host-name query is swallowed so that building the NTLM answer does
    // not fail on it; the message then carries an empty workstation name.
    try {
        return GetLocalHostName();
    } catch (...) {
        return {};
    }
}

// An "Authorization:" or "Proxy-Authorization:" line for the scheme in use.
void AddAuthorization(std::vector<std::string>& h, const std::string& name, int ntlmState,
                      int basicState, const std::string& user, const std::string& pass,
                      const TNTLM_Msg2_Info& challenge) {
    // NTLM state 1 sends the first message, and state 3 sends the answer built from the challenge
    // kept from the 401 or 407. Basic is written only in its state 1. Other states add nothing, so
    // at most one line is added per call. The name passed in already includes the colon and space.
    if (ntlmState == 1)
        h.push_back(name + "NTLM " + NtlmGetMessage1());
    else if (ntlmState == 3)
        h.push_back(name + "NTLM " +
                    NtlmGetMessage3(user, pass, WorkstationName(), challenge.Challenge));
    else if (basicState == 1)
        h.push_back(name + "Basic " + mail::EncodeBase64(user + ":" + pass));
}

} // namespace

// A value outside the table gives "INVALID STATE" instead of reading past its end.
const char* HttpStateName(int state) {
    if (state < 0 || state >= int(std::size(kStateNames)))
        return "INVALID STATE";
    return kStateNames[state];
}

// Writes the fixed-length date form HTTP uses, always in GMT. Two-digit fields are zero-padded, so
// day 5 at hour 9 appear as "05" and "09".
std::string HttpDate(const QDateTime& local) {
    static const char days[] = "MonTueWedThuFriSatSun";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const QDateTime utc = local.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    char buf[64];
    // dayOfWeek is 1 for Monday through 7 for Sunday, and month runs from 1 to 12. Each picks a
    // three-letter slice at offset 3*(n-1), so Sunday, 7, starts at offset 18.
    std::snprintf(buf, sizeof buf, "%.3s, %2.2d %.3s %4.4d %2.2d:%2.2d:%2.2d GMT",
                  days + 3 * (d.dayOfWeek() - 1), d.day(), months + 3 * (d.month() - 1), d.year(),
                  t.hour(), t.minute(), t.second());
    return buf;
}

// ---- construction ----------------------------------------------------------------

THttpCli::THttpCli() {
    // Every completion, request-done report and new log-in in this file is posted through this
    // window, so it is created before anything can post.
    window_ = std::make_unique<HiddenWindow>();
    ctrlSocket_ = std::make_unique<TWSocket>();
    // The handler reads the received stream through a callback on each use, so a stream assigned
    // after construction is still the one written to. Decoded data goes out through OnDocData.
    contentCodingHnd_ = std::make_unique<THttpContCodHandler>(
        [this] { return rcvdStream_; },
        [this](const char* data, std::size_t n) { Fire(OnDocData, data, int(n)); });
    // Socket events are routed to the members below; each lambda drops the socket pointer and
    // passes only the error code.
    ctrlSocket_->OnDnsLookupDone = [this](TCustomWSocket*, std::uint16_t e) {
        SocketDnsLookupDone(e);
    };
    ctrlSocket_->OnSessionConnected = [this](TCustomWSocket*, std::uint16_t e) {
        SocketSessionConnected(e);
    };
    ctrlSocket_->OnSessionClosed = [this](TCustomWSocket*, std::uint16_t e) {
        SocketSessionClosed(e);
    };
    ctrlSocket_->OnDataAvailable = [this](TCustomWSocket*, std::uint16_t e) {
        SocketDataAvailable(e);
    };
    ctrlSocket_->OnDataSent = [this](TCustomWSocket*, std::uint16_t e) { SocketDataSent(e); };
    ctrlSocket_->OnSocksConnected = [this](TCustomWSocket*, std::uint16_t e) {
        Fire(OnSocksConnected, e);
    };
    // The SOCKS text is kept so that a failed connect reports it instead of the socket's generic
    // error text (see SocketSessionConnected).
    ctrlSocket_->OnSocksError = [this](TCustomWSocket*, int e, const std::string& msg) {
        socksErrorText_ = msg;
        Fire(OnSocksError, e, msg);
    };
}

THttpCli::~THttpCli() {
    alive_.reset();
    // The socket goes first: nothing it raises while closing reaches us.
    ctrlSocket_->OnSessionClosed = nullptr;
    ctrlSocket_->OnDataAvailable = nullptr;
    ctrlSocket_->OnDataSent = nullptr;
    ctrlSocket_->OnSessionConnected = nullptr;
    ctrlSocket_->OnDnsLookupDone = nullptr;
    ctrlSocket_->OnError = nullptr;
    ctrlSocket_->OnSocksConnected = nullptr;
    ctrlSocket_->OnSocksError = nullptr;
    // The socket is destroyed only after all its handlers are cleared, OnError included, which
    // Login may have assigned.
    ctrlSocket_.reset();
}

void THttpCli::SetMultiThreaded(bool v) {
    multiThreaded_ = v;
    // The flag is stored here and passed to the socket, so the two agree.
    ctrlSocket_->SetMultiThreaded(v);
}

void THttpCli::SetRequestVer(const std::string& v) {
    // Only "1.0" and "1.1" are accepted; anything else throws and leaves the previous version in
    // place.
    if (v != "1.0" && v != "1.1")
        throw EHttpException("Insupported HTTP version", httperrVersion);
    requestVer_ = v;
}

void THttpCli::SetOptions(THttpCliOptions v) {
    // The whole set is stored, and the two content-coding bits are pushed to the handler at once.
    // The other bits are read where they are used.
    options_ = v;
    contentCodingHnd_->SetEnabled(v & httpoEnableContentCoding);
    contentCodingHnd_->SetUseQuality(v & httpoUseQuality);
}

void THttpCli::ParseURL(const std::string& url, std::string& proto, std::string& user,
                        std::string& pass, std::string& host, std::string& port,
                        std::string& path) {
    ParseUrl(url, proto, user, pass, host, port, path);
}

void THttpCli::Trace(THttpTrace level, const std::string& line) {
    // A copy of the handler is called, so a handler that reassigns OnTrace while it runs does not
    // destroy the function being executed.
    if (OnTrace) {
        auto copy = OnTrace;
        copy(this, level, line);
    }
}

// Every state change is traced, then reported through OnStateChange. Callers return at once when
// the result is false.
bool THttpCli::SetState(THttpState s) {
    state_ = s;
    Trace(THttpTrace::Protocol, std::string("State = ") + HttpStateName(s));
    return Fire(OnStateChange);
}

// ---- starting a request --------------------------------------------------------------

void THttpCli::Get() {
    DoRequestSync(httpGET);
}

void THttpCli::Head() {
    DoRequestSync(httpHEAD);
}

void THttpCli::Post() {
    DoRequestSync(httpPOST);
}

// Resets the relocation count as DoRequestSync does, then returns without waiting; completion is
// reported through OnRequestDone.
void THttpCli::GetAsync() {
    locationChangeCurCount_ = 0;
    DoRequestAsync(httpGET);
}

// Starts the request, then pumps the event loop in slices (1000 is passed to PumpUntil) until the
// request is ready, the client is gone, or the application is quitting.
void THttpCli::DoRequestSync(THttpRequest rq) {
    locationChangeCurCount_ = 0;
    DoRequestAsync(rq);
    const Life life(*this);
    auto done = [&] { return life.Dead() || state_ == httpReady || QuitWatch::Quitting(); };
    while (!done())
        PumpUntil(done, 1000);
    if (life.Dead())
        return;
    if (state_ != httpReady) {
        Abort(); // the application is ending
        if (life.Dead())
            return;
    }
    // A status of 400 or more raises an exception with the reason phrase, except 401 and 407,
    // which return normally once the authentication steps have given up. So a 404 throws, while a
    // 401 leaves statusCode_ for the caller to inspect.
    if (statusCode_ > 399 && statusCode_ != 401 && statusCode_ != 407)
        throw EHttpException(reasonPhrase_, statusCode_);
}

void THttpCli::CheckTexts() const {
    // Each text set by the user that ends up in a header line is checked before anything is sent,
    // since a CR or LF inside it would split the line. The first offending field is named in the
    // exception.
    const std::pair<const char*, const std::string*> texts[] = {
        {"URL", &url_},
        {"Proxy", &proxy_},
        {"ProxyPort", &proxyPort_},
        {"Sender", &sender_},
        {"Agent", &agent_},
        {"Accept", &accept_},
        {"AcceptLanguage", &acceptLanguage_},
        {"Reference", &reference_},
        {"Connection", &connection_},
        {"ProxyConnection", &proxyConnection_},
        {"Cookie", &cookie_},
        {"ContentTypePost", &contentTypePost_},
        {"ContentRangeBegin", &contentRangeBegin_},
        {"ContentRangeEnd", &contentRangeEnd_},
    };
    for (const auto& [name, text] : texts)
        if (HasLineBreak(*text))
            throw EHttpException(std::string("CR, LF or NUL in ") + name, httperrLineBreak);
}

// Resets everything that describes one answer. The two flags keep the document name and the
// location across an authentication retry or relocation, where both were already set for the new
// target.
void THttpCli::ClearPerRequest(bool keepDocName, bool keepLocation) {
    rcvdHeader_.clear();
    requestDoneError_ = 0;
    if (!keepDocName)
        docName_.clear();
    statusCode_ = 0;
    reasonPhrase_.clear();
    rcvdCount_ = 0;
    sentCount_ = 0;
    headerLineCount_ = 0;
    headerBytes_ = 0;
    // -1 means no length is known yet; HeaderField and HeaderEnd rely on that.
    contentLength_ = -1;
    contentType_.clear();
    transferEncoding_.clear();
    contentEncoding_.clear();
    allowedToSend_ = false;
    if (!keepLocation)
        location_ = url_;
    authChallenges_.clear();
    // An HTTP/1.0 request closes by default; the status line and Connection fields may change this
    // later.
    closeReq_ = requestVer_ == "1.0";
    forceClose_ = false;
    headerFlag_ = false;
    answerSeen_ = false;
    responseVer_.clear();
    chunked_ = false;
    docBegun_ = docEnded_ = false;
    // -1 means no position is recorded, so RewindStreams leaves the received stream alone.
    rcvdStreamStart_ = -1;
    consumer_ = Consumer::None;
    lineBuf_.Clear();
    chunk_.Reset();
}

void THttpCli::DoRequestAsync(THttpRequest rq) {
    // A close request is accepted even while busy; any other request needs the ready state.
    if (rq != httpCLOSE && state_ != httpReady)
        throw EHttpException("HTTP component " + std::string("HttpCli") + " is busy", httperrBusy);
    if ((rq == httpPOST || rq == httpPUT) && !sendStream_)
        throw EHttpException("HTTP component has nothing to post or put", httperrNothingToSend);
    CheckTexts();

    // The serial marks this request, so a completion or log-in still posted for an earlier request
    // does nothing when it arrives.
    ++serial_;
    completePosted_ = false;
    relocWaitClose_ = false;
    locationFlag_ = false;
    requestType_ = rq;
    ClearPerRequest(false, false);
    // Working copies are used so that URL credentials, relocations and NTLM's Keep-alive change
    // only this request, never the configured values.
    curUsername_ = username_;
    curPassword_ = password_;
    curConnection_ = connection_;
    curProxyConnection_ = proxyConnection_;

    // A fragment names a place in the document; it is never sent (RFC 7230 section 5.1).
    const std::string url = url_.substr(0, url_.find('#'));
    const TUrlParts u = ParseUrl(url);
    targetHost_ = u.host;
    targetPort_ = u.port.empty() ? "80" : u.port;
    protocol_ = u.proto.empty() ? "http" : u.proto;
    if (!u.user.empty())
        curUsername_ = u.user;
    if (!u.pass.empty())
        curPassword_ = u.pass;
    // Without a proxy, the request target is the path alone and the connection goes to the URL's
    // host. Through a proxy, the target is the absolute URL and the connection goes to the proxy,
    // whose own port in its URL overrides ProxyPort.
    if (proxy_.empty()) {
        path_ = u.path;
        hostName_ = u.host;
        port_ = targetPort_;
    } else {
        path_ = (u.proto.empty() ? std::string("http") : u.proto) + "://" + u.host +
                (u.port.empty() ? "" : ":" + u.port) + u.path;
        const TUrlParts p = ParseUrl(proxy_);
        hostName_ = p.host;
        port_ = p.port.empty() ? proxyPort_ : p.port;
    }
    if (u.path.empty() && proxy_.empty())
        path_ = "/";
    else if (!proxy_.empty() && u.path.empty())
        path_ += "/";
    else if (u.path[0] == '?')
        // "http://host:port?x=1": the path is empty, the query is not
        // (RFC 3986 section 6.2.3), so the target is "/?x=1".
        path_.insert(proxy_.empty() ? 0 : path_.size() - u.path.size(), "/");
    // The document name comes from the path alone, not from the query or host.
    docName_ = DocNameFromPath(u.path);
    // Credentials belong to this origin. After a relocation to another origin, server credentials
    // are no longer sent (see CredentialsApply).
    credOrigin_ = Origin();

    const bool connected = ctrlSocket_->State() == wsConnected;
    // An open socket is reused only when no close is pending and host, port, protocol and SOCKS
    // route all match the last connect.
    const bool same = connected && !closePending_ && SameConnection();
    PrepareAuthAtStart(same);
    if (options_ & httpoBandwidthControl)
        StartBandwidthControl();
    else
        StopBandwidthControl();

    const Life life(*this);
    if (same) {
        // Reuse skips the lookup and sends the request at once, as if the connection had just
        // opened.
        SocketSessionConnected(0);
        return;
    }
    // An open connection to another place is dropped first; its close is not taken as the end of
    // this request.
    if (connected && !DropConnection())
        return;
    if (life.Dead())
        return;
    connected_ = false;
    if (!SetState(httpNotConnected))
        return;
    Login();
}

std::string THttpCli::SocksRoute() const {
    // Joins every SOCKS setting into one key, so changing any of them, even the password, counts
    // as a different connection. The key is empty when no SOCKS server is set.
    if (socksServer_.empty())
        return {};
    return socksLevel_ + "|" + socksServer_ + "|" + socksPort_ + "|" + socksUsercode_ + "|" +
           socksPassword_ + "|" + std::to_string(int(socksAuthentication_));
}

bool THttpCli::SameConnection() const {
    return curHost_ == hostName_ && curPort_ == port_ && curProto_ == protocol_ &&
           curSocks_ == SocksRoute();
}

std::string THttpCli::Origin() const {
    return MakeOrigin(protocol_, targetHost_, targetPort_);
}

bool THttpCli::CredentialsApply() const {
    // True only while the current target has the origin the credentials were taken for. A
    // relocation to another host, port or scheme makes it false, unless the new URL carried its
    // own user and password.
    return Origin() == credOrigin_;
}

void THttpCli::PrepareAuthAtStart(bool sameConnection) {
    // NTLM states here: 0 none, 1 send the first message, 3 send the answer, 4 done. Basic states:
    // 0 none, 1 send, 2 accepted. Only states 1 and 3 write a header.
    authNtlmState_ = proxyAuthNtlmState_ = 0;
    authBasicState_ = proxyAuthBasicState_ = 0;
    const bool oldVersion = requestVer_ == "1.0";
    if (!proxy_.empty() && proxyAuth_ != httpAuthNone && !proxyUsername_.empty() &&
        !proxyPassword_.empty()) {
        // A new connection authenticates to the proxy from the first step. On a reused one, NTLM
        // counts as done (4) and Basic as accepted (2), so neither sends a proxy header.
        if (!sameConnection) {
            if (proxyAuth_ == httpAuthNtlm) {
                proxyAuthNtlmState_ = 1;
                // NTLM is bound to the connection, so an HTTP/1.0 request asks to keep the
                // connection open.
                if (oldVersion)
                    curProxyConnection_ = "Keep-alive";
            } else {
                proxyAuthBasicState_ = 1;
            }
        } else if (proxyAuth_ == httpAuthNtlm) {
            proxyAuthNtlmState_ = 4;
        } else {
            proxyAuthBasicState_ = 2;
        }
    }
    // Server authentication always starts from the first step, whether or not the connection is
    // reused. The credentials may have come from the URL.
    if (serverAuth_ != httpAuthNone && !curUsername_.empty() && !curPassword_.empty()) {
        if (serverAuth_ == httpAuthNtlm) {
            authNtlmState_ = 1;
            if (oldVersion)
                curConnection_ = "Keep-alive";
        } else {
            authBasicState_ = 1;
        }
    }
}

// Closes a connection that is not to be used again, without its close
// counting as the end of the request.
bool THttpCli::DropConnection() {
    const Life life(*this);
    // Ignore makes SocketSessionClosed return at once for any close reported during Abort, so the
    // current request is not completed by it.
    closedMode_ = ClosedMode::Ignore;
    ctrlSocket_->Abort();
    // False tells the caller the client is gone, and nothing more may be touched.
    if (life.Dead())
        return false;
    closedMode_ = ClosedMode::Normal;
    closePending_ = false;
    connected_ = false;
    return true;
}

bool THttpCli::Login() {
    const Life life(*this);
    Trace(THttpTrace::Protocol, "Login " + hostName_);
    closedMode_ = ClosedMode::Normal;
    // With OnSocketError assigned the socket reports failures through it
    // instead of raising; the steps below look at the socket's state too.
    if (OnSocketError)
        ctrlSocket_->OnError = [this](TCustomWSocket*) { Fire(OnSocketError); };
    else
        ctrlSocket_->OnError = nullptr;
    // An open socket is used directly, unless a close is pending; in that case the socket is
    // dropped and a new connection is made.
    if (ctrlSocket_->State() == wsConnected) {
        if (!closePending_) {
            SocketSessionConnected(0);
            return !life.Dead();
        }
        if (!DropConnection())
            return false;
    }
    if (!SetState(httpDnsLookup))
        return false;
    ctrlSocket_->SetLocalAddr(localAddr_);
    // A lookup that throws at once becomes a 404 with the exception text as the reason, and the
    // request completes without a connect.
    try {
        ctrlSocket_->DnsLookup(hostName_);
    } catch (const std::exception& e) {
        if (life.Dead())
            return false;
        statusCode_ = 404;
        reasonPhrase_ = e.what();
        Complete();
    }
    // The result says only whether the client still exists, not whether the lookup started.
    return !life.Dead();
}

void THttpCli::SocketDnsLookupDone(int error) {
    if (state_ != httpDnsLookup)
        return; // cancelled by Abort, which completes the request itself
    const Life life(*this);
    // A failed lookup goes through the close path, so the request completes the same way as for a
    // lost connection.
    if (error != 0) {
        requestDoneError_ = error;
        statusCode_ = 404;
        reasonPhrase_ = "can't resolve hostname to IP address";
        SocketSessionClosed(error);
        return;
    }
    const std::string addr = ctrlSocket_->DnsResult();
    if (!SetState(httpDnsLookupDone))
        return;
    ctrlSocket_->SetAddr(addr);
    ctrlSocket_->SetLocalAddr(localAddr_);
    ctrlSocket_->SetPort(port_);
    ctrlSocket_->SetProto("tcp");
    // Every close empties the socket's SOCKS settings: they go in each time.
    ctrlSocket_->SetSocksServer(socksServer_);
    ctrlSocket_->SetSocksPort(socksPort_);
    ctrlSocket_->SetSocksLevel(socksLevel_);
    ctrlSocket_->SetSocksUsercode(socksUsercode_);
    ctrlSocket_->SetSocksPassword(socksPassword_);
    ctrlSocket_->SetSocksAuthentication(socksAuthentication_);
    socksErrorText_.clear();
    // These record where the socket now goes, for SameConnection to compare on the next request.
    curSocks_ = SocksRoute();
    curHost_ = hostName_;
    curPort_ = port_;
    curProto_ = protocol_;
    closePending_ = false;
    // Only plain http goes on. Any other scheme completes with 501 through the close path, before
    // any connect is tried.
    if (protocol_ != "http") {
        requestDoneError_ = ctrlSocket_->LastError();
        statusCode_ = 501;
        reasonPhrase_ = "Protocol \"" + protocol_ + "\" not implemented";
        SocketSessionClosed(requestDoneError_);
        return;
    }
    Trace(THttpTrace::Protocol, "connect to " + addr + "/" + port_);
    // The close done here is ignored by the close handler; the failure is then reported as a
    // single close carrying the socket error, so the request completes once.
    auto connectFailed = [&] {
        const int err = ctrlSocket_->LastError();
        requestDoneError_ = err;
        statusCode_ = 404;
        reasonPhrase_ =
            "can't connect: " + WSocketErrorText(err) + " (Error #" + std::to_string(err) + ")";
        closedMode_ = ClosedMode::Ignore;
        ctrlSocket_->Close();
        if (life.Dead())
            return;
        closedMode_ = ClosedMode::Normal;
        SocketSessionClosed(err);
    };
    try {
        ctrlSocket_->Connect();
    } catch (const std::exception&) {
        if (!life.Dead())
            connectFailed();
        return;
    }
    if (!life.Dead() && ctrlSocket_->State() == wsClosed)
        connectFailed(); // reported through OnError instead of an exception
}

// ---- sending ----------------------------------------------------------------------

void THttpCli::SocketSessionConnected(int error) {
    const Life life(*this);
    Trace(THttpTrace::Protocol, "SessionConnected");
    // Any connect failure is reported as 404. The reason carries the socket or SOCKS text and the
    // error number.
    if (error != 0) {
        requestDoneError_ = error;
        statusCode_ = 404;
        // A failed SOCKS negotiation says why in its own words.
        reasonPhrase_ = (socksErrorText_.empty() ? WSocketErrorText(error) : socksErrorText_) +
                        " (Error #" + std::to_string(error) + ")";
        Fire(OnSessionConnected);
        return; // the socket closes, and the close completes the request
    }
    locationFlag_ = false;
    connected_ = true;
    if (!SetState(httpConnected) || !Fire(OnSessionConnected))
        return;
    consumer_ = Consumer::Header;
    if (!SetState(httpWaitingHeader))
        return;
    // Indexed by the request type, so the order follows that enum; the empty ends have no method
    // name.
    static const char* const methods[] = {"", "GET", "POST", "PUT", "HEAD", ""};
    try {
        if (!SendRequest(methods[requestType_], requestVer_))
            return;
        // While the first NTLM message goes out, the body is held back. SendRequest announced
        // Content-Length 0 for that request, and the body goes with the authenticated one.
        if ((requestType_ == httpPOST || requestType_ == httpPUT) && authNtlmState_ != 1 &&
            proxyAuthNtlmState_ != 1) {
            if (!Fire(OnSendBegin))
                return;
            // Further blocks follow from SocketDataSent, one each time the socket reports data
            // sent.
            allowedToSend_ = true;
            SendBodyBlock();
        }
    } catch (const std::exception&) {
        if (!life.Dead())
            ctrlSocket_->Close();
    }
}

std::string THttpCli::HostHeaderValue() const {
    // Port 80 is left out: host "h" with port 80 gives "h", with port 8080 "h:8080".
    if (targetPort_.empty() || targetPort_ == "80")
        return targetHost_;
    return targetHost_ + ":" + targetPort_;
}

bool THttpCli::SendRequest(const std::string& method, const std::string& version) {
    const Life life(*this);
    const bool postOrPut = requestType_ == httpPOST || requestType_ == httpPUT;
    std::vector<std::string> h;
    auto add = [&](const char* name, const std::string& value) {
        // An empty setting produces no header line at all.
        if (!value.empty())
            h.push_back(std::string(name) + value);
    };
    h.push_back(method + " " + path_ + " HTTP/" + version);
    add("From: ", sender_);
    add("Accept: ", accept_);
    add("Referer: ", reference_);
    add("Connection: ", curConnection_);
    add("Accept-Language: ", acceptLanguage_);
    // A HEAD request asks for no content coding.
    if (requestType_ != httpHEAD)
        add("Accept-Encoding: ", contentCodingHnd_->HeaderValue());
    if (postOrPut)
        add("Content-Type: ", contentTypePost_);
    add("User-Agent: ", agent_);
    h.push_back("Host: " + HostHeaderValue());
    if (noCache_)
        h.push_back("Pragma: no-cache");
    add("Proxy-Connection: ", curProxyConnection_);
    if (postOrPut) {
        // The length is what remains in the send stream from its position: a 1000-byte stream at
        // position 200 announces 800. During the first NTLM step it is 0, since the body is not
        // sent with that request.
        long long length = 0;
        if (authNtlmState_ != 1 && proxyAuthNtlmState_ != 1)
            length = std::max(0LL, sendStream_->Size() - sendStream_->Position());
        h.push_back("Content-Length: " + std::to_string(length));
    }
    if (modifiedSince_.isValid())
        h.push_back("If-Modified-Since: " + HttpDate(modifiedSince_));
    // Server credentials go only to where they were given for.
    if (proxyAuthNtlmState_ != 1 && CredentialsApply())
        AddAuthorization(h, "Authorization: ", authNtlmState_, authBasicState_, curUsername_,
                         curPassword_, ntlmMsg2Info_);
    // Proxy credentials are added whenever a proxy is set; AddAuthorization writes nothing unless
    // a state calls for it.
    if (!proxy_.empty())
        AddAuthorization(h, "Proxy-Authorization: ", proxyAuthNtlmState_, proxyAuthBasicState_,
                         proxyUsername_, proxyPassword_, proxyNtlmMsg2Info_);
    add("Cookie: ", cookie_);
    // A range is used once: both ends are cleared after being written, so the next request asks
    // for the whole document unless they are set again. Either end may be empty: a begin of 500
    // alone gives "bytes=500-".
    if (!contentRangeBegin_.empty() || !contentRangeEnd_.empty()) {
        h.push_back("Range: bytes=" + contentRangeBegin_ + "-" + contentRangeEnd_);
        contentRangeBegin_.clear();
        contentRangeEnd_.clear();
    }
    acceptRanges_.clear();

    // The trace shows the lines before the handlers below may see or change them.
    Trace(THttpTrace::Protocol, std::to_string(h.size()) + " header lines to send");
    for (const std::string& line : h)
        Trace(THttpTrace::Protocol, "  " + line);
    if (!Fire(OnBeforeHeaderSend, method, h) || !Fire(OnRequestHeaderBegin))
        return false;
    std::string out;
    // Each line passes through OnCommand, then lines are joined with CRLF. The header, with its
    // closing empty line, goes out in one SendText call.
    for (std::string line : h) {
        if (!Fire(OnCommand, line))
            return false;
        if (!line.empty())
            out += line;
        out += "\r\n";
    }
    if (!Fire(OnRequestHeaderEnd))
        return false;
    out += "\r\n";
    ctrlSocket_->SendText(out);
    if (life.Dead())
        return false;
    Trace(THttpTrace::Protocol, "SendRequest Done");
    return true;
}

bool THttpCli::SendBodyBlock() {
    // Sends one block of up to kSendBlockSize bytes. A read of zero or less ends the body with
    // OnSendEnd, and later calls do nothing because allowedToSend_ is then false.
    if (!allowedToSend_ || !sendStream_)
        return true;
    char buf[kSendBlockSize];
    const long long n = sendStream_->Read(buf, sizeof buf);
    if (n <= 0) {
        allowedToSend_ = false;
        return Fire(OnSendEnd);
    }
    // sentCount_ counts bytes taken from the stream, so RewindStreams can move the stream back by
    // that much for a retry.
    sentCount_ += n;
    if (!Fire(OnSendData, static_cast<const char*>(buf), int(n)))
        return false;
    const Life life(*this);
    ctrlSocket_->Send(buf, int(n));
    return !life.Dead();
}

void THttpCli::SocketDataSent(int) {
    // Data-sent reports also come after the header; they send nothing unless a body is being sent.
    if (allowedToSend_)
        SendBodyBlock();
}

// ---- receiving -------------------------------------------------------------------------

void THttpCli::SocketDataAvailable(int) {
    const Life life(*this);
    if (state_ == httpWaitingBody) {
        if (requestType_ == httpHEAD) {
            // An answer to HEAD has no body: whatever comes ends the connection.
            char junk[1024];
            ctrlSocket_->Receive(junk, int(sizeof junk));
            if (life.Dead())
                return;
            lineBuf_.Clear();
            ctrlSocket_->Abort();
            return;
        }
        // With nothing held, the body is read straight into the body buffer. Held bytes must go
        // first so the data stays in order.
        if (lineBuf_.Size() == 0) {
            ReceiveBody();
            return;
        }
    }
    int n;
    // While the line buffer has room, bytes go to it, up to that room. Once it is full, further
    // bytes go through a scratch buffer to CutOverlong.
    if (!lineBuf_.Full()) {
        char tmp[kHttpLineBufferSize];
        // 0 means the bandwidth limit is spent for now and the socket was paused, so nothing is
        // read.
        const int want = ReceiveAllowance(lineBuf_.Room());
        if (want == 0)
            return;
        n = ctrlSocket_->Receive(tmp, want);
        if (n > 0)
            lineBuf_.Append(tmp, std::size_t(n));
    } else {
        char scratch[kHttpLongLineScratch];
        const int want = ReceiveAllowance(sizeof scratch);
        if (want == 0)
            return;
        n = ctrlSocket_->Receive(scratch, want);
        if (n > 0)
            lineBuf_.CutOverlong(scratch, std::size_t(n));
    }
    if (life.Dead() || n <= 0)
        return;
    // Only bytes actually received count against the bandwidth limit.
    CountReceived(n);
    ProcessHeld();
}

bool THttpCli::ProcessHeld() {
    const Life life(*this);
    std::string line, raw;
    // Takes complete lines one at a time until the header has ended and the state is waiting-body.
    // A partial line stays held for the next read.
    while (state_ != httpWaitingBody) {
        if (!lineBuf_.NextLine(line, &raw))
            return true;
        lastResponse_ = line;
        Trace(THttpTrace::Detail, ">|" + line + "|");
        if (life.Dead())
            return false;
        if (state_ == httpWaitingHeader) {
            // In the waiting-header state, a line that comes while the header is not being
            // consumed completes the request.
            if (consumer_ == Consumer::Header) {
                if (!HeaderLine(line, raw))
                    return false;
            } else {
                Complete();
            }
        } else if (!Fire(OnDataPush, std::uint16_t(0))) {
            return false;
        }
    }
    // After a HEAD answer no held bytes are body, so they are discarded.
    if (requestType_ == httpHEAD) {
        lineBuf_.Clear();
        return true;
    }
    return DeliverHeldToBody();
}

bool THttpCli::HeaderLine(const std::string& line, const std::string& raw) {
    const Life life(*this);
    // Empty lines before the status line are skipped but counted. Once the count reaches
    // kHttpMaxHeaderBytes, the next one falls through and fails the request as a header that is
    // too long.
    if (!headerFlag_ && line.empty() && headerBytes_ < kHttpMaxHeaderBytes) {
        // A line end left over after the last body is no answer yet.
        headerBytes_ += raw.size();
        return true;
    }
    if (!headerFlag_) {
        // The first line of an answer.
        answerSeen_ = true;
        headerFlag_ = true;
        if (!Fire(OnHeaderBegin))
            return false;
        // The match is case-insensitive and on the start only, so "<html><head>" counts too.
        if (StartsWithIgnoreCase(line, "<HTML>")) {
            // An answer without a header: the line is the document's start.
            if (contentType_.empty())
                contentType_ = "text/html";
            if (!SetState(httpWaitingBody))
                return false;
            consumer_ = Consumer::Body;
            headerFlag_ = false;
            if (!Fire(OnHeaderEnd))
                return false;
            // The raw line, line end included, is the first piece of the body.
            std::size_t used = 0;
            return BodyData(raw.data(), raw.size(), used) && AfterBody();
        }
    }
    headerBytes_ += raw.size();
    if (headerBytes_ > kHttpMaxHeaderBytes) {
        Fail("Answer header too long");
        return false;
    }
    if (line.empty())
        return HeaderEnd();

    rcvdHeader_.push_back(line);
    // The first counted line is the status line; headerLineCount_ counts the lines of this answer
    // only.
    if (headerLineCount_++ == 0) {
        const auto status = ParseStatusLine(line);
        // No status line, or a code below 100, fails the request.
        if (!status || status->code < 100) {
            if (!status && (!Fire(OnDataPush2) || !Fire(OnHeaderData)))
                return false;
            // Whatever this peer speaks, it is not HTTP/1.x: its bytes are no
            // document, and the request failed (an SSH banner, an HTTP/0.9
            // body, random bytes).
            Fail((status ? "Answer has no status code: " : "Answer is not HTTP: ") +
                 PrintablePrefix(line));
            return false;
        }
        responseVer_ = status->version;
        // The connection stays open only when both sides speak 1.1; later Connection fields may
        // still change this.
        closeReq_ = !(requestVer_ == "1.1" && responseVer_ == "1.1");
        statusCode_ = status->code;
        reasonPhrase_ = status->reason;
        Trace(THttpTrace::Detail, std::string("FCloseReq=") + (closeReq_ ? "TRUE" : "FALSE"));
    } else if (const auto field = ParseHeaderLine(line)) {
        if (!HeaderField(*field))
            return false;
    }
    return Fire(OnHeaderData);
}

bool THttpCli::HeaderField(const THttpHeaderField& f) {
    const std::string& v = f.value;
    // Names are compared in lowercase; each known field updates one part of the answer's state.
    if (f.name == "location") {
        HandleLocation(v);
    } else if (f.name == "content-length") {
        // A first valid length is stored. A second, different one sets the length to -1 and forces
        // a close: 10 then 12 gives -1, while 10 then 10 keeps 10. An unreadable value (negative
        // result) also forces the close.
        const long long n = ParseContentLength(v);
        if (n < 0 || (contentLength_ >= 0 && n != contentLength_))
            forceClose_ = true; // unknown or contradictory: the close ends the body
        contentLength_ = contentLength_ >= 0 && n != contentLength_ ? -1 : n;
    } else if (f.name == "transfer-encoding") {
        transferEncoding_ = AsciiLower(v);
    } else if (f.name == "content-range") {
        // "bytes 100-199/1000" is cut at offset 6, after "bytes ", into begin "100" and end "199".
        // Without a dash the begin is empty; without a slash after the dash the end is empty.
        // These are the fields SendRequest turns into a Range line.
        const std::size_t dash = v.find('-');
        const std::size_t slash = v.find('/');
        contentRangeBegin_ = v.size() > 6 && dash != std::string::npos && dash >= 6
                                 ? v.substr(6, dash - 6)
                                 : std::string();
        contentRangeEnd_ = dash != std::string::npos && slash != std::string::npos && slash > dash
                               ? v.substr(dash + 1, slash - dash - 1)
                               : std::string();
    } else if (f.name == "accept-ranges") {
        acceptRanges_ = v;
    } else if (f.name == "content-type") {
        contentType_ = AsciiLower(v);
    } else if (f.name == "www-authenticate" || f.name == "proxy-authenticate") {
        authChallenges_.push_back(v);
    } else if (f.name == "set-cookie") {
        // Each Set-Cookie value goes to OnCookie as it arrives, and its result decides whether
        // reading goes on.
        bool accept = true;
        return Fire(OnCookie, v, accept);
    } else if (f.name == "connection" || f.name == "proxy-connection") {
        // Only a value that is exactly close or keep-alive, after trimming and lowercasing,
        // changes the decision; a list such as "close, TE" changes nothing.
        const std::string c = AsciiLower(Trim(v));
        if (c == "close")
            closeReq_ = true;
        else if (c == "keep-alive")
            closeReq_ = false;
    } else if (f.name == "content-encoding") {
        contentEncoding_ = v;
    }
    return true;
}

bool THttpCli::HeaderEnd() {
    const Life life(*this);
    Trace(THttpTrace::Protocol, "End of header");
    // 101 is excluded from the interim answers. The counters are reset so the next status line is
    // read as a new answer's first line.
    if (responseVer_ == "1.1" && statusCode_ >= 100 && statusCode_ < 200 && statusCode_ != 101) {
        // An interim answer (100 Continue): the real one follows.
        rcvdHeader_.clear();
        headerLineCount_ = 0;
        authChallenges_.clear();
        contentLength_ = -1;
        return true;
    }
    headerFlag_ = false;
    if (!Fire(OnHeaderEnd))
        return false;
    // A handler of OnHeaderEnd may have ended the request, for instance by Abort; then the held
    // bytes are dropped.
    if (state_ == httpReady) {
        lineBuf_.Clear();
        return true;
    }
    chunked_ = IsChunkedCoding(transferEncoding_);
    if (chunked_ && contentLength_ >= 0) {
        // RFC 7230 section 3.3.3: the chunks decide, and such an answer
        // leaves the connection in doubt.
        contentLength_ = -1;
        forceClose_ = true;
    }
    const int s = statusCode_;
    // A 200 with Content-Length 0 has no body, and a 302 with neither length nor chunks is taken
    // to have none. A 200 with neither is read until the close.
    const bool neverBody = s < 200 || s == 204 || s == 304 || requestType_ == httpHEAD;
    const bool lengthless = contentLength_ == -1 && !chunked_;
    const bool noBody = neverBody || (contentLength_ == 0 && !chunked_) ||
                        (lengthless && (s == 301 || s == 302 || s == 401 || s == 407));
    if (lengthless && !neverBody)
        forceClose_ = true; // only the close could tell where this body ends
    closeReq_ = closeReq_ || forceClose_;

    if (noBody) {
        consumer_ = Consumer::None;
        // With the connection kept, a relocation or the completion follows at once; otherwise the
        // close decides.
        if (!closeReq_) {
            if (locationFlag_)
                return BeginRelocation(true);
            Complete();
            return true;
        }
        if (locationFlag_)
            return BeginRelocation(true);
        // For HEAD the state moves to waiting-body, so stray bytes before the close are thrown
        // away by SocketDataAvailable.
        if (requestType_ == httpHEAD) {
            lineBuf_.Clear();
            if (!SetState(httpWaitingBody))
                return false;
        }
        // The close completes the request.
        closePending_ = true;
        ctrlSocket_->CloseLater();
        return true;
    }
    const std::string ext = AsciiLower(Extension(docName_));
    // A document with no extension, or with .exe, that comes as HTML is renamed to .htm: "page"
    // becomes "page.htm" and "setup.exe" becomes "setup.htm".
    if ((ext.empty() || ext == "exe") && contentType_ == "text/html") {
        const std::size_t dot = docName_.rfind('.');
        docName_ = (dot == std::string::npos ? docName_ : docName_.substr(0, dot)) + ".htm";
    }
    consumer_ = Consumer::Body;
    return SetState(httpWaitingBody);
}

void THttpCli::HandleLocation(const std::string& value) {
    // For PUT the location is only recorded, never followed.
    if (requestType_ == httpPUT) {
        location_ = value;
        return;
    }
    if (!followRelocation_)
        return;
    if (HasLineBreak(value)) {
        Trace(THttpTrace::Protocol, "Location refused: CR, LF or NUL in it");
        return;
    }
    // The reference is resolved against the URL of this request (RFC 9110
    // section 10.2.2, RFC 3986 section 5.2), its fragment dropped.
    const bool viaProxy = !proxy_.empty();
    // Through a proxy, path_ already holds the absolute URL; otherwise the base is built from
    // scheme, Host value and path.
    const std::string base = viaProxy ? path_ : protocol_ + "://" + HostHeaderValue() + path_;
    const std::string target = ResolveReference(base, Trim(value));
    if (target.empty()) {
        Trace(THttpTrace::Protocol, "Location refused: no URL to resolve it against");
        return;
    }
    const TUrlParts u = ParseUrl(target);
    protocol_ = u.proto.empty() ? "http" : u.proto;
    targetHost_ = u.host;
    targetPort_ = u.port.empty() ? "80" : u.port;
    // User and password in the new URL replace the current ones only when both are present, and
    // they are then bound to the new origin.
    if (!u.user.empty() && !u.pass.empty()) {
        curUsername_ = u.user;
        curPassword_ = u.pass;
        credOrigin_ = Origin();
    }
    std::string path = u.path.empty() ? "/" : u.path;
    if (path[0] == '?')
        path.insert(0, "/");
    location_ = protocol_ + "://" + HostHeaderValue() + path;
    // Without a proxy, the connection target moves to the new host and port; through one, only the
    // request target changes.
    if (viaProxy) {
        path_ = location_;
    } else {
        path_ = path;
        hostName_ = targetHost_;
        port_ = targetPort_;
    }
    // Only marks the relocation. It starts once the answer is finished, from HeaderEnd, AfterBody
    // or the close.
    locationFlag_ = true;
}

// ---- the body -------------------------------------------------------------------------------

bool THttpCli::BodyComplete() const {
    // Without chunks and with no known length (-1), the body is never complete by count; only the
    // close ends it.
    if (chunked_)
        return chunk_.State() == THttpChunkDecoder::Step::Done;
    return contentLength_ >= 0 && rcvdCount_ >= contentLength_;
}

bool THttpCli::ReceiveBody() {
    const Life life(*this);
    std::size_t want = kBodyBlockSize;
    // With a known length, no more is asked than what is left: a length of 1000 with 600 received
    // asks at most 400, so bytes of a following answer stay in the socket.
    if (!chunked_ && contentLength_ >= 0)
        want = std::size_t(std::min<long long>(want, contentLength_ - rcvdCount_));
    if (want == 0)
        return true;
    want = std::size_t(ReceiveAllowance(want));
    if (want == 0)
        return true;
    // The buffer grows once to the block size and is kept for later reads.
    if (bodyBuf_.size() < kBodyBlockSize)
        bodyBuf_.resize(kBodyBlockSize);
    const int n = ctrlSocket_->Receive(bodyBuf_.data(), int(want));
    if (life.Dead() || n <= 0)
        return !life.Dead();
    CountReceived(n);
    std::size_t used = 0;
    if (!BodyData(bodyBuf_.data(), std::size_t(n), used))
        return false;
    // Bytes beyond the body, such as the start of another answer after the last chunk, go back
    // into the line buffer.
    if (used < std::size_t(n))
        lineBuf_.Append(bodyBuf_.data() + used, std::size_t(n) - used);
    return AfterBody();
}

bool THttpCli::DeliverHeldToBody() {
    // Runs only when the header left bytes held and the body is being read.
    if (lineBuf_.Size() == 0 || consumer_ != Consumer::Body)
        return true;
    // The held bytes move out first: a handler may start reading again.
    std::string held(lineBuf_.Held());
    lineBuf_.Clear();
    std::size_t used = 0;
    if (!BodyData(held.data(), held.size(), used))
        return false;
    if (used < held.size())
        lineBuf_.Append(held.data() + used, held.size() - used);
    return AfterBody();
}

bool THttpCli::BeginBody() {
    // Set before OnDocBegin runs, so the failure and close paths see a begun document and raise
    // OnDocEnd for it.
    docBegun_ = true;
    chunk_.Reset();
    if (!Fire(OnDocBegin))
        return false;
    contentCodingHnd_->Prepare(contentEncoding_);
    // The stream's size at the start of the body is kept, so a retry can cut back what this answer
    // wrote.
    rcvdStreamStart_ = rcvdStream_ ? rcvdStream_->Size() : -1;
    return true;
}

bool THttpCli::BodyData(const char* data, std::size_t n, std::size_t& used) {
    const Life life(*this);
    used = 0;
    if (consumer_ != Consumer::Body)
        return true;
    if (!docBegun_ && !BeginBody())
        return false;
    Trace(THttpTrace::Detail, "GetBodyLineNext begin");
    Trace(THttpTrace::Detail, "GetBodyLineNext FBodyDataLen=" + std::to_string(n));
    // rcvdCount_ counts raw body bytes, or chunk payload, before content decoding; BodyComplete
    // compares it with Content-Length.
    auto deliver = [&](const char* p, std::size_t len) {
        rcvdCount_ += static_cast<long long>(len);
        contentCodingHnd_->Write(p, len);
    };
    if (!chunked_) {
        std::size_t take = n;
        // Never more than the announced length is taken; the rest is left unused for the caller to
        // hold.
        if (contentLength_ >= 0)
            take = std::size_t(std::min<long long>(take, contentLength_ - rcvdCount_));
        deliver(data, take);
        if (life.Dead())
            return false;
        used = take;
    } else {
        // The decoder is fed until the input is used up or the decoder is done or failed. Bytes
        // after the last chunk stay unused.
        while (used < n && chunk_.State() != THttpChunkDecoder::Step::Done &&
               chunk_.State() != THttpChunkDecoder::Step::Failed) {
            used += chunk_.Feed(data + used, n - used, deliver, [&](unsigned long long size) {
                Trace(THttpTrace::Detail, "ChunkLength = " + std::to_string(size));
            });
            if (life.Dead())
                return false;
        }
        if (chunk_.State() == THttpChunkDecoder::Step::Failed) {
            Fail("Invalid chunk size in answer");
            return false;
        }
    }
    // A write failure behind the content-coding handler fails the request like a broken answer.
    if (!contentCodingHnd_->StreamOk()) {
        Fail("Cannot write the document");
        return false;
    }
    Trace(THttpTrace::Detail, "GetBodyLineNext end");
    if (!BodyComplete())
        return true;
    Trace(THttpTrace::Protocol, chunked_ ? "httpChunkDone, end of document" : "End of document");
    return EndBody();
}

bool THttpCli::EndBody() {
    const Life life(*this);
    // With the consumer cleared first, AfterBody sees the document as finished and goes on to
    // relocation or completion.
    consumer_ = Consumer::None;
    StopBandwidthControl();
    if (!SetState(httpBodyReceived))
        return false;
    contentCodingHnd_->Complete();
    docEnded_ = true;
    if (!Fire(OnDocEnd))
        return false;
    // When the connection is not kept, the close is queued; the posted completion reports the
    // request.
    if (closeReq_) {
        closePending_ = true;
        ctrlSocket_->CloseLater();
    }
    return !life.Dead();
}

bool THttpCli::AfterBody() {
    // Both checks keep completion out of the path while body remains or no body end has been
    // reached.
    if (consumer_ == Consumer::Body)
        return true; // more body to come
    if (state_ != httpBodyReceived)
        return true;
    if (locationFlag_)
        return BeginRelocation(ctrlSocket_->State() != wsClosed);
    Complete();
    return true;
}

// An answer that breaks the protocol: the request fails and the connection goes.
void THttpCli::Fail(const std::string& reason) {
    // An open document gets its OnDocEnd, then completion is posted before the connection is
    // dropped, so the request reports this failure and not the close.
    const Life life(*this);
    Trace(THttpTrace::Protocol, reason);
    statusCode_ = kHttpStatusBadAnswer;
    reasonPhrase_ = reason;
    requestDoneError_ = httperrBadAnswer;
    locationFlag_ = false;
    consumer_ = Consumer::None;
    headerFlag_ = false;
    StopBandwidthControl();
    if (docBegun_ && !docEnded_) {
        docEnded_ = true;
        if (!Fire(OnDocEnd))
            return;
    }
    lineBuf_.Clear();
    Complete();
    if (!DropConnection())
        return;
    (void)life;
}

// ---- the connection closes ---------------------------------------------------------------

void THttpCli::SocketSessionClosed(int error) {
    // Closes caused by DropConnection, Abort on a ready client or a failed connect are ignored
    // here.
    if (closedMode_ == ClosedMode::Ignore)
        return;
    const Life life(*this);
    Trace(THttpTrace::Protocol, "SessionClosed Error: " + std::to_string(error));
    // An abort keeps its own error code instead of the socket's.
    if (error != 0 && state_ != httpAborting)
        requestDoneError_ = error;
    connected_ = false;
    closePending_ = false;
    StopBandwidthControl();

    if (state_ == httpAborting) {
        if (docBegun_ && !docEnded_) {
            docEnded_ = true;
            if (!Fire(OnDocEnd))
                return;
        }
        Fire(OnSessionClosed);
        return; // Abort completes the request
    }
    // A relocation that waited for this close goes on now; nothing else of this close is reported.
    if (relocWaitClose_) {
        relocWaitClose_ = false;
        ContinueRelocation();
        return;
    }
    if (headerFlag_) {
        // The header never reached its empty line: what came is cut, not
        // an answer to go by (RFC 9112 section 8).
        headerFlag_ = false;
        statusCode_ = kHttpStatusBadAnswer;
        reasonPhrase_ = "Connection closed inside the answer header";
        requestDoneError_ = httperrBadAnswer;
        locationFlag_ = false;
        consumer_ = Consumer::None;
        if (!Fire(OnHeaderEnd))
            return;
        Complete();
        return;
    }
    if (docBegun_ && !docEnded_) {
        // Only a body with a known end can be found short. A body read until the close is complete
        // when the close comes.
        if (consumer_ == Consumer::Body && (chunked_ || contentLength_ >= 0) && !BodyComplete()) {
            // The connection ended inside the document: it is incomplete.
            statusCode_ = kHttpStatusBadAnswer;
            reasonPhrase_ = "Connection closed before the end of the document";
            requestDoneError_ = httperrBadAnswer;
            locationFlag_ = false;
        }
        consumer_ = Consumer::None;
        docEnded_ = true;
        contentCodingHnd_->Complete();
        if (!Fire(OnDocEnd))
            return;
    }
    // A relocation found in an answer whose body ended with the close starts a new connection.
    if (locationFlag_ && state_ != httpReady && !completePosted_) {
        BeginRelocation(false);
        return;
    }
    if (!Fire(OnSessionClosed))
        return;
    if (state_ != httpReady && !completePosted_) {
        // A close with nothing received and no error yet becomes a failure instead of status 0.
        if (!answerSeen_ && statusCode_ == 0 && requestDoneError_ == 0) {
            statusCode_ = kHttpStatusBadAnswer;
            reasonPhrase_ = "Connection closed without an answer";
            requestDoneError_ = httperrBadAnswer;
        }
        Complete();
    }
}

// ---- completion ------------------------------------------------------------------------------

void THttpCli::Complete() {
    // Completion is posted at most once per attempt and always runs later, from the event loop.
    // The serial makes a post from an earlier request do nothing.
    if (completePosted_)
        return;
    completePosted_ = true;
    const unsigned serial = serial_;
    window_->PostCall([this, serial] { OnSetReady(serial); });
}

void THttpCli::PostRequestDone(THttpRequest rq, int error) {
    // The request type and error are captured by value, so the report keeps them even if a new
    // request starts before it runs.
    window_->PostCall([this, rq, error] {
        Trace(THttpTrace::Protocol, "RequestDone");
        try {
            Fire(OnRequestDone, rq, std::uint16_t(error));
        } catch (const std::exception& e) {
            // Nothing may cross the event loop; the handler's fault ends here.
            Trace(THttpTrace::Protocol, std::string("OnRequestDone raised: ") + e.what());
        }
    });
}

void THttpCli::PostLoginAgain() {
    const unsigned serial = serial_;
    window_->PostCall([this, serial] { OnLoginAgain(serial); });
}

void THttpCli::OnLoginAgain(unsigned serial) {
    // Skipped when a newer request started, when this one was aborted (doneSerial_), or when it is
    // already ready.
    if (serial != serial_ || doneSerial_ == serial || state_ == httpReady)
        return;
    // Clears the flag so this attempt can complete again.
    completePosted_ = false;
    // Each answer of a relocation or a retry is limited from its start.
    if (options_ & httpoBandwidthControl)
        StartBandwidthControl();
    try {
        Login();
    } catch (const std::exception& e) {
        Trace(THttpTrace::Protocol, std::string("Login raised: ") + e.what());
    }
}

void THttpCli::OnSetReady(unsigned serial) {
    if (serial != serial_ || doneSerial_ == serial || state_ == httpReady)
        return;
    const Life life(*this);
    const int s = statusCode_;
    // The authentication states follow the answer (who asked again, who is done).
    if (authNtlmState_ == 3 && s != 401 && s != 407)
        authNtlmState_ = 4;
    else if (authNtlmState_ == 4 && s == 401)
        authNtlmState_ = 0;
    if (proxyAuthNtlmState_ == 3 && s != 407)
        proxyAuthNtlmState_ = 4;
    else if (proxyAuthNtlmState_ == 4 && s == 407)
        proxyAuthNtlmState_ = 0;
    if (authBasicState_ == 1 && s != 401 && s != 407)
        authBasicState_ = 2;
    else if (authBasicState_ == 2 && s == 401)
        authBasicState_ = 0;
    if (proxyAuthBasicState_ == 1 && s != 407)
        proxyAuthBasicState_ = 2;
    else if (proxyAuthBasicState_ == 2 && s == 407)
        proxyAuthBasicState_ = 0;

    // NTLM is tried first, and Basic only when NTLM did not retry.
    bool discard = false;
    bool retry = false;
    try {
        retry = PrepareNTLMAuth(discard);
        if (life.Dead())
            return;
        if (!retry)
            retry = PrepareBasicAuth(discard);
    } catch (const std::exception& e) {
        Trace(THttpTrace::Protocol, e.what());
        retry = false;
    }
    if (life.Dead())
        return;
    if (retry) {
        // After a 401 on a closing connection, proxy authentication done on it starts again on the
        // new one. On a kept connection, a proxy step left halfway is reset.
        if (s == 401) {
            if (closeReq_) {
                if (proxyAuthNtlmState_ == 4)
                    proxyAuthNtlmState_ = 1;
                else if (proxyAuthBasicState_ == 2)
                    proxyAuthBasicState_ = 1;
            } else if (proxyAuthNtlmState_ != 0 && proxyAuthNtlmState_ != 4) {
                proxyAuthNtlmState_ = 0;
            } else if (proxyAuthBasicState_ != 0 && proxyAuthBasicState_ != 2) {
                proxyAuthBasicState_ = 0;
            }
        }
        // The step that started the retry has posted the new log-in.
        if (discard) {
            RewindStreams();
            ClearPerRequest(true, true);
        }
        return;
    }
    // No retry: the request is ready, and OnRequestDone is posted with the error kept so far.
    if (!SetState(httpReady))
        return;
    PostRequestDone(requestType_, requestDoneError_);
}

void THttpCli::RewindStreams() {
    // Cuts the received stream back to its size at the start of the body: 500 bytes before and
    // 1200 after gives 500 again.
    if (rcvdStream_ && rcvdStreamStart_ >= 0) {
        rcvdStream_->SetSize(rcvdStreamStart_);
        rcvdStream_->Seek(rcvdStreamStart_);
    }
    // The send stream moves back by what was read from it, never below 0: position 900 after 800
    // sent returns to 100.
    if (sendStream_ && sentCount_ > 0)
        sendStream_->Seek(std::max(0LL, sendStream_->Position() - sentCount_));
    lineBuf_.Clear();
}

// ---- authentication ---------------------------------------------------------------------------

bool THttpCli::PrepareNTLMAuth(bool& discard) {
    const int s = statusCode_;
    bool retry = false;
    // With httpoNoNTLMAuth set, NTLM is used only for the side whose configured scheme is NTLM.
    const bool refused =
        (options_ & httpoNoNTLMAuth) &&
        ((s == 401 && serverAuth_ != httpAuthNtlm) || (s == 407 && proxyAuth_ != httpAuthNtlm));
    auto offered = [&] {
        return std::any_of(authChallenges_.rbegin(), authChallenges_.rend(),
                           [](const std::string& c) { return StartsWithIgnoreCase(c, "NTLM"); });
    };
    if (!refused) {
        // Server NTLM needs a 401 with challenges, no Basic in progress, credentials, the same
        // origin, and an NTLM challenge among those received.
        if (s == 401 && !authChallenges_.empty() && authBasicState_ == 0 && !curUsername_.empty() &&
            !curPassword_.empty() && CredentialsApply() && offered()) {
            retry = NtlmStep(false);
            // The answer is thrown away only while a step is still running (1 or 3).
            discard = authNtlmState_ == 1 || authNtlmState_ == 3;
        } else if (s == 407 && !proxy_.empty() && proxyAuthBasicState_ == 0 &&
                   !proxyUsername_.empty() && !proxyPassword_.empty() && offered()) {
            retry = NtlmStep(true);
            discard = proxyAuthNtlmState_ == 1 || proxyAuthNtlmState_ == 3;
        }
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "PrepareNTLMAuth end, FStatusCode = %d FProxyAuthNTLMState=%d "
                  "FAuthNTLMState=%d",
                  s, proxyAuthNtlmState_, authNtlmState_);
    Trace(THttpTrace::Detail, line);
    return retry;
}

bool THttpCli::NtlmStep(bool proxy) {
    int& state = proxy ? proxyAuthNtlmState_ : authNtlmState_;
    switch (state) {
    // First step: post a new log-in that sends the first NTLM message, and switch off Basic for
    // that side.
    case 0:
        Trace(THttpTrace::Protocol,
              proxy ? "Starting Proxy NTLM authentication" : "Starting NTLM authentication");
        state = 1;
        (proxy ? proxyAuthBasicState_ : authBasicState_) = 0;
        // NTLM needs its three requests on one connection.
        if (requestVer_ == "1.0" || responseVer_ != "1.1")
            (proxy ? curProxyConnection_ : curConnection_) = "Keep-alive";
        PostLoginAgain();
        return true;
    case 1: {
        // The last NTLM challenge is used. Its text after "NTLM " carries the server's message, so
        // "NTLM abc" gives "abc", and a bare "NTLM" gives an empty string.
        auto it =
            std::find_if(authChallenges_.rbegin(), authChallenges_.rend(),
                         [](const std::string& c) { return StartsWithIgnoreCase(c, "NTLM"); });
        if (it == authChallenges_.rend())
            return false;
        const std::string text = it->size() > 5 ? it->substr(5) : std::string();
        (proxy ? proxyNtlmMsg2Info_ : ntlmMsg2Info_) = NtlmGetMessage2(TrimView(text));
        state = 3;
        PostLoginAgain();
        return true;
    }
    // A refusal after the answer was sent ends the exchange, and the challenges are cleared.
    case 3:
        authChallenges_.clear();
        state = 0;
        return false; // the 401 or 407 stands as the result
    // State 4, or any value not handled above, raises an exception, which OnSetReady catches and
    // traces.
    default:
        throw EHttpException(proxy ? "Unexpected ProxyAuthNTLMState" : "Unexpected AuthNTLMState",
                             httperrAuthState);
    }
}

bool THttpCli::PrepareBasicAuth(bool& discard) {
    const int s = statusCode_;
    const bool refused =
        (options_ & httpoNoBasicAuth) &&
        ((s == 401 && serverAuth_ != httpAuthBasic) || (s == 407 && proxyAuth_ != httpAuthBasic));
    if (refused)
        return false;
    auto offered = [&] {
        return std::any_of(authChallenges_.rbegin(), authChallenges_.rend(),
                           [](const std::string& c) { return StartsWithIgnoreCase(c, "Basic"); });
    };
    // Server Basic needs a 401 with no NTLM in progress, credentials, the same origin and a Basic
    // challenge.
    if (s == 401 && authNtlmState_ == 0 && !curUsername_.empty() && !curPassword_.empty() &&
        CredentialsApply() && offered()) {
        const bool retry = BasicStep(false);
        discard = authBasicState_ == 1;
        return retry;
    }
    if (s == 407 && !proxy_.empty() && proxyAuthNtlmState_ == 0 && !proxyUsername_.empty() &&
        !proxyPassword_.empty() && offered()) {
        const bool retry = BasicStep(true);
        discard = proxyAuthBasicState_ == 1;
        return retry;
    }
    return false;
}

bool THttpCli::BasicStep(bool proxy) {
    int& state = proxy ? proxyAuthBasicState_ : authBasicState_;
    switch (state) {
    // First step: post a new log-in carrying the Basic line, and switch off NTLM for that side.
    case 0:
        Trace(THttpTrace::Protocol,
              proxy ? "Starting Proxy Basic authentication" : "Starting Basic authentication");
        state = 1;
        (proxy ? proxyAuthNtlmState_ : authNtlmState_) = 0;
        PostLoginAgain();
        return true;
    // Refused again after sending the credentials, so no further retry is made.
    case 1:
        authChallenges_.clear();
        state = 0;
        return false; // refused again: the answer stands
    default:
        throw EHttpException(proxy ? "Unexpected ProxyAuthBasicState" : "Unexpected AuthBasicState",
                             httperrAuthState);
    }
}

// ---- relocation
// ------------------------------------------------------------------------------------

bool THttpCli::BeginRelocation(bool connectionOpen) {
    const Life life(*this);
    // Each relocation counts. Past the maximum, OnLocationChangeExceeded decides, and without
    // permission the relocating answer itself completes the request.
    ++locationChangeCurCount_;
    if (locationChangeCurCount_ > locationChangeMaxCount_) {
        bool allow = false;
        if (!Fire(OnLocationChangeExceeded, locationChangeCurCount_, allow))
            return false;
        if (!allow) {
            locationFlag_ = false;
            Complete();
            return true;
        }
    }
    // The connection is reused only when it is open, nothing asked for its close, and it leads to
    // the same place as the new target.
    const bool same = connectionOpen && !closeReq_ && !closePending_ &&
                      ctrlSocket_->State() == wsConnected && SameConnection();
    if (!same) {
        // An open but unusable connection is closed first; relocWaitClose_ makes
        // SocketSessionClosed call ContinueRelocation.
        if (connectionOpen && ctrlSocket_->State() != wsClosed) {
            // The relocation goes on when the close is reported.
            relocWaitClose_ = true;
            if (!closePending_) {
                closePending_ = true;
                ctrlSocket_->CloseLater();
            }
            return true;
        }
        return ContinueRelocation();
    }
    if (!Fire(OnLocationChange))
        return false;
    // 307 and 308 keep POST, so a 302 or 303 after a POST turns it into a GET.
    const bool keepMethod = KeepsMethod(statusCode_);
    // The body goes back to its start before the counts that say where it is go.
    RewindStreams();
    ClearPerRequest(true, true);
    // The document name follows the new path, with the host and query left out.
    docName_ = DocNameFromPath(ParseUrl(path_).path);
    if (requestType_ == httpPOST && !keepMethod)
        requestType_ = httpGET;
    locationFlag_ = false;
    PostLoginAgain();
    return true;
}

bool THttpCli::ContinueRelocation() {
    // Fragments are cut from the target and the location before the new request, so they are never
    // sent.
    const std::size_t hash = path_.find('#');
    if (hash != std::string::npos)
        path_.resize(hash);
    const std::size_t lhash = location_.find('#');
    if (lhash != std::string::npos)
        location_.resize(lhash);
    connected_ = false;
    locationFlag_ = false;
    if (requestType_ == httpPOST && !KeepsMethod(statusCode_))
        requestType_ = httpGET;
    if (!Fire(OnLocationChange))
        return false;
    RewindStreams();
    ClearPerRequest(true, true);
    docName_ = DocNameFromPath(ParseUrl(path_).path);
    PostLoginAgain();
    return true;
}

// ---- abort
// -------------------------------------------------------------------------------------------

void THttpCli::Abort() {
    const Life life(*this);
    // While busy, the request ends at once with 404, httperrAborted and a posted OnRequestDone.
    // When ready, an open connection is dropped quietly and a success with 200 is posted.
    if (state_ != httpReady) {
        const bool lookup = state_ == httpDnsLookup;
        if (!SetState(httpAborting))
            return;
        relocWaitClose_ = false;
        // A lookup in progress is cancelled. Its exceptions are swallowed, since the abort goes on
        // either way.
        if (lookup) {
            try {
                ctrlSocket_->CancelLookup();
            } catch (...) {
            }
            if (life.Dead())
                return;
        }
        statusCode_ = 404;
        reasonPhrase_ = "Connection aborted on request";
        requestDoneError_ = httperrAborted;
        StopBandwidthControl();
        // A cancelled lookup has no connection, so the close path is called directly to raise the
        // abort's OnDocEnd and OnSessionClosed.
        if (lookup)
            SocketSessionClosed(0);
        else
            ctrlSocket_->Close();
        if (life.Dead())
            return;
        closePending_ = false;
        // doneSerial_ marks this request as finished, so a completion or log-in still posted for
        // it does nothing.
        doneSerial_ = serial_;
        const THttpRequest rq = requestType_;
        if (!SetState(httpReady))
            return;
        PostRequestDone(rq, httperrAborted);
        return;
    }
    if (ctrlSocket_->State() != wsClosed) {
        closedMode_ = ClosedMode::Ignore;
        ctrlSocket_->Abort();
        if (life.Dead())
            return;
        closedMode_ = ClosedMode::Normal;
    }
    closePending_ = false;
    statusCode_ = 200;
    reasonPhrase_ = "OK";
    requestDoneError_ = 0;
    if (!SetState(httpReady))
        return;
    // Posted, never raised inside the call (a handler may start a request).
    PostRequestDone(requestType_, 0);
}

// ---- bandwidth control --------------------------------------------------------------------------

void THttpCli::StartBandwidthControl() {
    // When the limiter allows reading again, this resumes the socket that ReceiveAllowance paused.
    bandwidth_.OnResume = [this] {
        if (!bwPaused_)
            return;
        bwPaused_ = false;
        ctrlSocket_->Resume();
    };
    bandwidth_.Start(bandwidthLimit_, bandwidthSampling_);
    // A pause left from an earlier answer is lifted, so each answer starts reading freely.
    if (bwPaused_) {
        bwPaused_ = false;
        ctrlSocket_->Resume();
    }
    ctrlSocket_->SetComponentOptions(ctrlSocket_->ComponentOptions() | wsoNoReceiveLoop);
}

void THttpCli::StopBandwidthControl() {
    // Does nothing when no limit is running; otherwise a paused socket is resumed so reading does
    // not stay stopped.
    if (!bandwidth_.Active())
        return;
    bandwidth_.Stop();
    if (bwPaused_) {
        bwPaused_ = false;
        ctrlSocket_->Resume();
    }
}

void THttpCli::CountReceived(int n) {
    bandwidth_.Count(n);
}

int THttpCli::ReceiveAllowance(std::size_t want) {
    const long long n = bandwidth_.Grant(static_cast<long long>(want));
    // A request for 0 returns 0 without pausing.
    if (n > 0 || want == 0)
        return int(n);
    // Nothing more this window: the socket rests until the limit allows.
    if (!bwPaused_) {
        bwPaused_ = true;
        ctrlSocket_->Pause();
    }
    bandwidth_.Wait();
    return 0;
}

} // namespace qordex::web
