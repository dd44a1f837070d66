/*
 * Drives an SMTP session over a TReplySession: each command goes out through RunCommand, reply
 * lines come back through SessionLine to JudgeReply, and FinishRequest ends the request either by
 * posting OnRequestDone or, inside Open and Mail, by handing over to RunNextStep. Commands with
 * several round trips (EHLO, AUTH, RCPT TO, DATA) chain themselves through the next_ continuation
 * that JudgeReply runs after a reply's last line. Open and Mail are plans, sets of steps that
 * RunNextStep runs in kSteps order while each step's result decides what remains. Any event
 * handler may free the client, so a TLife check follows handler calls wherever state is touched
 * afterwards.
 */
#include "mail/SmtpProt.h"

#include "mail/SmtpText.h"
#include "net/WSocket.h"
#include "platform/SocketErrors.h"

#include <algorithm>
#include <random>

namespace qordex::mail {
namespace {

constexpr int kLineBufferSize = 1024; // what OnHeaderLine is told
// The maxLen given to OnGetData with each body line request.
constexpr int kGetDataMaxLen = 1023;

// Any value copied into a command or header must stay one line; CR, LF or NUL would end it early,
// so it is refused with an exception before anything is sent.
void RefuseLineBreak(const std::string& value, const char* what) {
    if (HasLineBreakOrNul(value))
        throw SmtpException(std::string(what) + " holds CR, LF or NUL");
}

} // namespace

// ---- construction ----------------------------------------------------------

TCustomSmtpClient::TCustomSmtpClient() : random_(std::random_device{}()) {}

// Expires the life token, so every TLife taken earlier reports Dead when a handler frees the
// client in the middle of a call.
TCustomSmtpClient::~TCustomSmtpClient() {
    alive_.Expire();
}

// ---- triggers ----------------------------------------------------------------

void TCustomSmtpClient::TriggerDisplay(const std::string& msg) {
    Fire(alive_, OnDisplay, this, msg);
}

void TCustomSmtpClient::TriggerCommand(const std::string& msg) {
    Fire(alive_, OnCommand, this, msg);
}

void TCustomSmtpClient::TriggerResponse(const std::string& msg) {
    Fire(alive_, OnResponse, this, msg);
}

void TCustomSmtpClient::TriggerRequestDone(TSmtpRequest rq, std::uint16_t error) {
    Fire(alive_, OnRequestDone, this, rq, error);
}

// Called without the life token; with no OnGetData handler the message has no body lines, because
// more is set false.
void TCustomSmtpClient::TriggerGetData(int lineNum, std::string& line, int maxLen, bool& more) {
    if (auto h = OnGetData)
        h(this, lineNum, line, maxLen, more);
    else
        more = false;
}

void TCustomSmtpClient::TriggerHeaderLine(std::string& line, int size) {
    Fire(alive_, OnHeaderLine, this, line, size);
}

void TCustomSmtpClient::TriggerProcessHeader(std::vector<std::string>& lines) {
    Fire(alive_, OnProcessHeader, this, lines);
}

void TCustomSmtpClient::TriggerSessionConnected(std::uint16_t error) {
    Fire(alive_, OnSessionConnected, this, error);
}

void TCustomSmtpClient::TriggerSessionClosed(std::uint16_t error) {
    Fire(alive_, OnSessionClosed, this, error);
}

// ---- request plumbing ---------------------------------------------------------

void TCustomSmtpClient::SetState(TSmtpState s, bool announce) {
    // Setting the current state again raises no change event.
    if (state_ == s)
        return;
    const TSmtpState old = state_;
    state_ = s;
    // announce false is used for the hop to smtpInternalReady between the commands of one chain,
    // so handlers never see it.
    if (announce)
        TriggerStateChange(old, s);
}

void TCustomSmtpClient::CheckReady() const {
    // smtpInternalReady lets a continuation or a plan issue the next command while still inside
    // one request.
    if (state_ != smtpReady && state_ != smtpInternalReady)
        throw SmtpException("SMTP component not ready");
}

void TCustomSmtpClient::CheckConnected() const {
    if (!session_.Connected())
        throw SmtpException("SMTP component not connected");
}

void TCustomSmtpClient::SetErrorLine(const std::string& line) {
    // Only the first error line is kept, so the refusal that failed a request survives later lines
    // such as a QUIT reply.
    if (errorMessage_.empty())
        errorMessage_ = line;
}

void TCustomSmtpClient::RunCommand(TSmtpRequest rq, const std::string& cmd,
                                   std::vector<int> accepted, std::function<void()> next,
                                   const std::string& prefix) {
    CheckReady();
    CheckConnected();
    RefuseLineBreak(cmd, "SMTP command");
    // Inside Open or Mail the request type stays the high-level one.
    if (!highLevel_)
        requestType_ = rq;
    okResponses_ = std::move(accepted);
    requestDone_ = false;
    next_ = std::move(next);
    // Remembered so that an accepted QUIT waits for the server's close instead of finishing at
    // once.
    waitingQuit_ = cmd == "QUIT";
    SetState(smtpWaitingResponse);
    // Either handler below may free the client; nothing is sent then.
    const TLife life = alive_.Life();
    TriggerCommand(cmd);
    if (life.Dead())
        return;
    TriggerDisplay("> " + cmd);
    if (life.Dead())
        return;
    // prefix carries the last batch of message lines, so they and the final dot go out in one
    // send.
    session_.Send(prefix + cmd + "\r\n");
}

void TCustomSmtpClient::FinishRequest(int error) {
    // Guards against finishing twice, as when a reply and then a close both end the same request;
    // every request start resets requestDone_ first.
    if (requestDone_)
        return;
    requestDone_ = true;
    // A failure that ends the request is its result, also when the last
    // reply judged was a good one (the server closed in between).
    if (error != 0)
        requestResult_ = error;
    // Inside a plan the next step runs at once; OnRequestDone fires only when the plan has no
    // steps left.
    if (stepRunner_) {
        if (state_ != smtpAbort)
            SetState(smtpInternalReady);
        RunNextStep();
        return;
    }
    SetState(smtpReady);
    highLevel_ = false;
    // Posted rather than fired, so the handler runs from the message loop after the current call
    // returns; rq and error are captured by value because a new request may start before it runs.
    session_.Post(
        [this, rq = requestType_, error] { TriggerRequestDone(rq, std::uint16_t(error)); });
}

void TCustomSmtpClient::FailConnection(const std::string& line, int code) {
    lastResponse_ = line;
    SetErrorLine(line);
    requestResult_ = code;
    // Stops the DATA pump, so SendNextMessageLine sends no further batch.
    pumping_ = false;
    session_.Drop(code);
}

// ---- the connection -------------------------------------------------------------

void TCustomSmtpClient::Connect() {
    CheckReady();
    if (session_.Connected())
        throw SmtpException("SMTP component already connected");
    // Every per-session flag is reset, because the same client may connect again after a session
    // closed.
    requestDone_ = false;
    requestResult_ = 0;
    esmtp_ = false;
    authenticated_ = false;
    errorMessage_.clear();
    lastResponse_.clear();
    if (!highLevel_)
        requestType_ = smtpConnect;
    lastStep_ = stepConnect;
    SetState(smtpDnsLookup);
    const TLife life = alive_.Life();
    try {
        // Failures of the lookup arrive through SessionConnectFailed, like every other connect
        // failure.
        session_.Lookup(host_, port_, localAddr_);
    } catch (const ESocketException&) {
        // An empty or unusable name: the lookup fails like any other.
        if (life.Alive()) {
            const int error = session_.Socket().LastError();
            // WSAEINVAL stands in when the socket reports no error, so the failure never reads as
            // 0.
            session_.FailLookup(error ? error : WSAEINVAL);
        }
    }
}

// A failed lookup (also the one that Abort cancels, WSAEINTR) raises both
// session events; every failure ends the request.
void TCustomSmtpClient::SessionConnectFailed(const TReplySession::ConnectFailure& failure) {
    using Stage = TReplySession::ConnectFailure::Stage;
    // The exception's text is used when failure.cause is set, otherwise failure.text.
    lastResponse_ =
        "500 " + (failure.cause ? ExceptionText<SmtpException>(*failure.cause, "SmtpException")
                                : failure.text);
    statusCode_ = 500;
    SetErrorLine(lastResponse_);
    // Past the lookup no session events fire here: the error, or 500 when it is 0, ends the
    // request.
    if (failure.stage != Stage::Lookup) {
        requestResult_ = 500;
        FinishRequest(failure.error ? failure.error : 500);
        return;
    }
    requestResult_ = failure.error;
    const TLife life = alive_.Life();
    // A failed lookup reports as both a failed connect and a close, each with the same error code.
    TriggerSessionConnected(std::uint16_t(failure.error));
    if (life.Dead())
        return;
    TriggerSessionClosed(std::uint16_t(failure.error));
    if (life.Dead())
        return;
    FinishRequest(failure.error);
}

void TCustomSmtpClient::SessionPhase(TReplySession::Phase phase) {
    switch (phase) {
    case TReplySession::Phase::Connecting:
        SetState(smtpConnecting);
        return;
    case TReplySession::Phase::Up:
        SetState(smtpWaitingBanner);
        return;
    case TReplySession::Phase::Down:
        // Down while still connecting goes back to ready; other closes are handled in
        // SessionEnded.
        if (state_ == smtpConnecting)
            SetState(smtpReady);
        return;
    }
}

void TCustomSmtpClient::SessionLineTooLong() {
    // The reply is cut off and the connection dropped, since a reply over kMaxSmtpReplyLine cannot
    // be framed.
    FailConnection("500 Reply line longer than " + std::to_string(kMaxSmtpReplyLine) + " bytes");
}

void TCustomSmtpClient::SessionLine(const std::string& line, TReplyFramer::Kind kind) {
    // Part marks a continuation line of a multi-line reply; every other kind is the reply's last
    // line.
    const bool last = kind != TReplyFramer::Kind::Part;
    const TLife life = alive_.Life();
    lastResponse_ = line;
    TriggerResponse(line);
    if (life.Dead())
        return;
    // Each line of an EHLO reply is scanned for AUTH mechanisms, which Auth's auto-select then
    // reads from authTypes_.
    if (lastStep_ == stepEhlo)
        AddAuthMechanisms(line, authTypes_);
    switch (state_) {
    case smtpWaitingBanner: {
        TriggerDisplay("< " + line);
        if (life.Dead())
            return;
        bool continuation = false;
        // The code is read from every line, but only the last line's code is acted on.
        statusCode_ = SmtpReplyStatus(line, continuation);
        if (!last)
            return;
        if (statusCode_ != 220) {
            // A refusing greeting ends the request through the close.
            SetErrorLine(line);
            requestResult_ = statusCode_;
            session_.Close();
            return;
        }
        // The request ends only after OnSessionConnected, which may free the client.
        SetState(smtpConnected);
        TriggerSessionConnected(0);
        if (life.Dead())
            return;
        FinishRequest(0);
        return;
    }
    case smtpWaitingResponse:
        JudgeReply(line, last);
        return;
    default:
        TriggerDisplay("< " + line);
        return;
    }
}

void TCustomSmtpClient::JudgeReply(const std::string& line, bool last) {
    const TLife life = alive_.Life();
    TriggerDisplay("< " + line);
    // A handler may have changed the state (Abort, say); the line is then only shown.
    if (life.Dead() || state_ != smtpWaitingResponse)
        return;
    bool continuation = false;
    statusCode_ = SmtpReplyStatus(line, continuation);
    if (!last)
        return;
    if (pumping_) {
        // The server spoke in the middle of the message (it gives up, say):
        // the rest of the message must not go out, nor the final dot.
        const int code = statusCode_ > 0 && statusCode_ <= 0xFFFF ? statusCode_ : kSmtpNoStatus;
        FailConnection(line, code);
        return;
    }
    // okResponses_ holds the codes this command accepts, {250, 251} for RCPT TO, {354} for DATA.
    if (std::find(okResponses_.begin(), okResponses_.end(), statusCode_) != okResponses_.end()) {
        requestResult_ = 0;
    } else {
        // A refusal must never read as 0 (success) in the 16-bit error code.
        requestResult_ = statusCode_ > 0 && statusCode_ <= 0xFFFF ? statusCode_ : kSmtpNoStatus;
        SetErrorLine(line);
    }
    if (next_) {
        // next_ is cleared before the call, because the continuation usually calls RunCommand and
        // installs a new one.
        const std::function<void()> next = std::move(next_);
        next_ = nullptr;
        next();
        return;
    }
    // An accepted QUIT ends when the server closes the connection.
    if (waitingQuit_ && session_.Connected() && requestResult_ == 0)
        return;
    FinishRequest(requestResult_);
}

void TCustomSmtpClient::SessionEnded(const TReplySession::End& end) {
    pumping_ = false;
    if (!end.wasOpen) { // no session was up to close
        FinishRequest(end.dropCode);
        return;
    }
    const TLife life = alive_.Life();
    TriggerSessionClosed(std::uint16_t(end.error));
    if (life.Dead())
        return;
    // 0 only for the close after QUIT; any other close ends the request with kSmtpClosed, unless a
    // drop code gives the reason.
    int code = lastStep_ == stepQuit && waitingQuit_ ? 0 : kSmtpClosed;
    if (end.dropCode != 0)
        code = end.dropCode;
    FinishRequest(code);
}

// ---- single commands ----------------------------------------------------------

std::string TCustomSmtpClient::SignOnName() const {
    // Falls back to the local host name; blanks become underscores because the HELO argument is
    // one word.
    std::string name = signOn_.empty() ? GetLocalHostName() : signOn_;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

void TCustomSmtpClient::Helo() {
    CheckReady();
    CheckConnected();
    RefuseLineBreak(signOn_, "SignOn");
    lastStep_ = stepHelo;
    RunCommand(smtpHelo, "HELO " + SignOnName(), {250}, nullptr);
}

void TCustomSmtpClient::Ehlo() {
    CheckReady();
    CheckConnected();
    RefuseLineBreak(signOn_, "SignOn");
    lastStep_ = stepEhlo;
    // The mechanism list is rebuilt from this EHLO's reply alone.
    authTypes_.clear();
    RunCommand(smtpEhlo, "EHLO " + SignOnName(), {250}, [this] {
        // esmtp_ is what Auth requires before it sends anything.
        if (requestResult_ == 0)
            esmtp_ = true;
        FinishRequest(requestResult_);
    });
}

void TCustomSmtpClient::Vrfy() {
    CheckReady();
    CheckConnected();
    lastStep_ = stepVrfy;
    // hdrTo goes in as it is; RunCommand refuses the whole command if it holds a line break.
    RunCommand(smtpVrfy, "VRFY " + hdr_.hdrTo, {250}, nullptr);
}

void TCustomSmtpClient::MailFrom() {
    CheckReady();
    CheckConnected();
    RefuseLineBreak(fromName_, "FromName");
    // A new transaction: refusals of the last one no longer count.
    rcptRefused_.clear();
    rcptAccepted_ = 0;
    lastStep_ = stepMailFrom;
    // Only the address part of fromName_ goes into the envelope.
    RunCommand(smtpMailFrom, "MAIL FROM:<" + AddressPart(fromName_) + ">", {250}, nullptr);
}

void TCustomSmtpClient::Rset() {
    CheckReady();
    CheckConnected();
    RunCommand(smtpRset, "RSET", {250}, nullptr);
}

void TCustomSmtpClient::Quit() {
    CheckReady();
    lastStep_ = stepQuit;
    // Without a connection the request completes at once with success and nothing is sent.
    if (session_.Connected()) {
        RunCommand(smtpQuit, "QUIT", {221}, nullptr);
        return;
    }
    if (!highLevel_)
        requestType_ = smtpQuit;
    requestDone_ = false;
    waitingQuit_ = false;
    FinishRequest(0);
}

void TCustomSmtpClient::Abort() {
    // The abort state is set before the session is aborted, so RunNextStep sees smtpAbort and ends
    // a plan with kSmtpAborted.
    CloseTransfer();
    SetState(smtpAbort);
    const TLife life = alive_.Life();
    session_.Abort();
    if (life.Dead())
        return;
    // Skipped when a handler freed the client during the abort.
    SetState(smtpReady);
}

// ---- AUTH ------------------------------------------------------------------------

void TCustomSmtpClient::Auth() {
    CheckReady();
    CheckConnected();
    RefuseLineBreak(username_, "Username");
    RefuseLineBreak(password_, "Password");
    // Without a successful EHLO, AUTH is refused locally with 500 and nothing is sent.
    if (!esmtp_) {
        lastResponse_ = "500 ESMTP not supported.";
        SetErrorLine(lastResponse_);
        if (!highLevel_)
            requestType_ = smtpAuth;
        requestDone_ = false;
        FinishRequest(500);
        return;
    }
    lastStep_ = stepAuth;
    TSmtpAuthType type = authType_;
    authAuto_ = type == smtpAuthAutoSelect;
    if (authAuto_) {
        auto offered = [this](const char* m) {
            return std::find(authTypes_.begin(), authTypes_.end(), m) != authTypes_.end();
        };
        // Auto-select prefers CRAM-SHA1, then CRAM-MD5, LOGIN and PLAIN; with none offered it
        // tries CRAM-MD5.
        type = offered("CRAM-SHA1")  ? smtpAuthCramSha1
               : offered("CRAM-MD5") ? smtpAuthCramMD5
               : offered("LOGIN")    ? smtpAuthLogin
               : offered("PLAIN")    ? smtpAuthPlain
                                     : smtpAuthCramMD5;
    }
    StartAuth(type);
}

void TCustomSmtpClient::StartAuth(TSmtpAuthType type) {
    authRunning_ = type;
    switch (type) {
    case smtpAuthPlain:
        AuthPlain();
        return;
    case smtpAuthLogin:
        AuthLogin();
        return;
    case smtpAuthCramMD5:
        AuthCram(false);
        return;
    case smtpAuthCramSha1:
        AuthCram(true);
        return;
    case smtpAuthNone:
    case smtpAuthAutoSelect:
        break;
    }
    lastResponse_ = "500 No Authentication Type Selected.";
    SetErrorLine(lastResponse_);
    // Outside a plan the step runner is switched off, so FinishRequest posts OnRequestDone instead
    // of running a step.
    if (!highLevel_) {
        requestType_ = smtpAuth;
        stepRunner_ = false;
    }
    requestDone_ = false;
    FinishRequest(500);
}

void TCustomSmtpClient::AuthStepDone() {
    if (requestResult_ == 0)
        authenticated_ = true;
    FinishRequest(requestResult_);
}

void TCustomSmtpClient::AuthPlain() {
    RunCommand(smtpAuth, "AUTH PLAIN " + AuthPlainToken(username_, password_), {235}, [this] {
        // Under auto-select any failure but 504 replaces the error with the generic message;
        // errorMessage_ is assigned rather than set through SetErrorLine, so the server's line is
        // overwritten.
        if (authAuto_ && requestResult_ != 0 && requestResult_ != 504)
            errorMessage_ = "500 Authentication Type could not be determined.";
        AuthStepDone();
    });
}

void TCustomSmtpClient::AuthLogin() {
    RunCommand(smtpAuth, "AUTH LOGIN", {334}, [this] {
        if (requestResult_ != 0) {
            // Under auto-select a 504 falls back one mechanism: CRAM-MD5 to LOGIN, LOGIN to PLAIN.
            if (authAuto_ && requestResult_ == 504) {
                // Back to internal ready without an event, so CheckReady in RunCommand passes for
                // the next command of the chain.
                SetState(smtpInternalReady, false);
                AuthPlain();
                return;
            }
            if (authAuto_)
                errorMessage_ = "500 Authentication Type could not be determined.";
            FinishRequest(requestResult_);
            return;
        }
        SetState(smtpInternalReady, false);
        // Username and password each answer a 334 prompt Base64-encoded; only the password's reply
        // must be 235.
        RunCommand(smtpAuth, EncodeBase64(username_), {334}, [this] {
            if (requestResult_ != 0) {
                FinishRequest(requestResult_);
                return;
            }
            SetState(smtpInternalReady, false);
            RunCommand(smtpAuth, EncodeBase64(password_), {235}, [this] { AuthStepDone(); });
        });
    });
}

void TCustomSmtpClient::AuthCram(bool sha1) {
    RunCommand(smtpAuth, sha1 ? "AUTH CRAM-SHA1" : "AUTH CRAM-MD5", {334}, [this, sha1] {
        if (requestResult_ != 0) {
            // CRAM-SHA1 has no fallback, even under auto-select.
            if (!sha1 && authAuto_ && requestResult_ == 504) {
                SetState(smtpInternalReady, false);
                AuthLogin();
                return;
            }
            if (!sha1 && authAuto_)
                errorMessage_ = "500 Authentication Type could not be determined.";
            FinishRequest(requestResult_);
            return;
        }
        // A challenge must follow "334 "; a reply of four characters or fewer carries none.
        if (lastResponse_.size() <= 4) {
            lastResponse_ = std::string(sha1 ? "500 Malformed SHA1 Challege: "
                                             : "500 Malformed MD5 Challege: ") +
                            lastResponse_;
            SetErrorLine(lastResponse_);
            FinishRequest(500);
            return;
        }
        SetState(smtpInternalReady, false);
        // lastResponse_ still holds the 334 line with the server's challenge.
        RunCommand(smtpAuth, CramResponse(username_, password_, lastResponse_, sha1), {235},
                   [this] { AuthStepDone(); });
    });
}

// ---- RCPT TO ----------------------------------------------------------------------

void TCustomSmtpClient::RcptTo() {
    CheckReady();
    CheckConnected();
    if (rcptName_.empty())
        throw SmtpException("RcptName list is empty");
    for (const std::string& r : rcptName_)
        RefuseLineBreak(r, "RcptName");
    lastStep_ = stepRcptTo;
    // -1 means no entry sent yet, so RcptToNext sends entry 0 first.
    itemCount_ = -1;
    rcptRefused_.clear();
    rcptAccepted_ = 0;
    RcptToNext();
}

void TCustomSmtpClient::RcptToNext() {
    const int last = int(rcptName_.size()) - 1;
    if (itemCount_ >= 0) {
        // The reply to the entry just sent is in: noted, so that a failure
        // can name the recipient the server refused.
        const std::size_t i = std::size_t(itemCount_);
        if (requestResult_ == 0)
            ++rcptAccepted_;
        else
            rcptRefused_.push_back({itemCount_, AddressPart(rcptName_[i]), lastResponse_});
        if (itemCount_ >= last) {
            // The reply to the last entry ends the request (its refusal is
            // never passed to OnRcptToError).
            if (skipRefusedRcpt_ && rcptAccepted_ > 0)
                requestResult_ = 0; // the step that follows (DATA) sees success
            FinishRequest(requestResult_);
            return;
        }
    }
    // Trace with three recipients and skipRefusedRcpt_ off: entry 1 refused with 550 calls
    // OnRcptToError; srteIgnore moves on to entry 2, srteAbort ends the request with 550, any
    // other action sends entry 1 again.
    if (itemCount_ >= 0 && requestResult_ != 0 && !skipRefusedRcpt_) {
        TSmtpRcptToErrorAction action = srteAbort;
        // A false result from Fire or a closed session stops the chain here without sending more.
        if (!Fire(alive_, OnRcptToError, this, std::uint16_t(requestResult_), itemCount_, action) ||
            !session_.Connected())
            return;
        if (action == srteAbort) {
            FinishRequest(requestResult_);
            return;
        }
        if (action == srteIgnore)
            ++itemCount_;
        else
            rcptRefused_.pop_back(); // asked again: the next reply counts
    } else {
        ++itemCount_;
    }
    RunCommand(smtpRcptTo, "RCPT TO:<" + AddressPart(rcptName_[std::size_t(itemCount_)]) + ">",
               {250, 251}, [this] {
                   // Internal ready without an event lets the next RCPT TO pass CheckReady.
                   SetState(smtpInternalReady, false);
                   RcptToNext();
               });
}

// ---- DATA -----------------------------------------------------------------------------

void TCustomSmtpClient::CheckMessage() const {
    // Every header field and the charset is checked, since each is copied into a header line.
    const std::pair<const std::string*, const char*> fields[] = {
        {&hdr_.hdrFrom, "HdrFrom"},
        {&hdr_.hdrTo, "HdrTo"},
        {&hdr_.hdrCc, "HdrCc"},
        {&hdr_.hdrReplyTo, "HdrReplyTo"},
        {&hdr_.hdrReturnPath, "HdrReturnPath"},
        {&hdr_.hdrSubject, "HdrSubject"},
        {&hdr_.hdrSender, "HdrSender"},
        {&hdr_.charSet, "CharSet"},
    };
    for (const auto& [value, name] : fields)
        RefuseLineBreak(*value, name);
}

void TCustomSmtpClient::Data() {
    CheckReady();
    CheckConnected();
    CheckMessage();
    lineNum_ = 0;
    moreLines_ = true;
    itemCount_ = -1;
    headerLines_.clear();
    // With ownHeaders_ nothing is generated: every line of the message comes from OnGetData.
    if (!ownHeaders_) {
        const TMailTime now = MailTimeNow();
        std::array<int, 4> randoms{};
        for (int& r : randoms) {
            // Linear congruential step on random_, seeded in the constructor; bits 16 and up,
            // modulo 32767, give values 0 to 32766.
            random_ = random_ * 1103515245u + 12345u;
            r = int((random_ >> 16) % 32767u);
        }
        messageId_ = MessageIdText(now, randoms, GetLocalHostName());
        headerLines_ = BuildHeaderLines(hdr_, MailDate(now), messageId_);
        const TLife life = alive_.Life();
        // Handlers may edit, add or remove header lines before anything is sent.
        TriggerProcessHeader(headerLines_);
        if (life.Dead())
            return;
        // The empty line that ends the header.
        headerLines_.emplace_back();
    }
    lastStep_ = stepData;
    RunCommand(smtpData, "DATA", {354}, [this] { SendNextMessageLine(); });
}

bool TCustomSmtpClient::NextMessageLines(std::vector<std::string>& lines) {
    lines.clear();
    // itemCount_ walks headerLines_ first, from -1, then stays at its size while body lines come
    // from OnGetData.
    ++itemCount_;
    if (itemCount_ < int(headerLines_.size())) {
        std::string line = headerLines_[std::size_t(itemCount_)];
        // The handler may change the line; kLineBufferSize is only the size it is told.
        TriggerHeaderLine(line, kLineBufferSize);
        // A folded header (CR LF inside) goes out as lines of its own.
        lines = SplitAtCrLf(line);
        return true;
    }
    itemCount_ = int(headerLines_.size());
    if (!moreLines_)
        return false;
    ++lineNum_;
    std::string line;
    // Setting moreLines_ false ends the body, and the line of that call is dropped.
    TriggerGetData(lineNum_, line, kGetDataMaxLen, moreLines_);
    if (!moreLines_)
        return false;
    lines.push_back(std::move(line));
    return true;
}

void TCustomSmtpClient::SendNextMessageLine() {
    if (requestResult_ != 0) { // DATA was refused: nothing is sent
        FinishRequest(requestResult_);
        return;
    }
    TWSocket& socket = session_.Socket();
    // Already finished, by a reply in the middle of the message or a close: the send hook is
    // removed so no further batch follows.
    if (!session_.Connected() || requestDone_) {
        socket.OnDataSent = nullptr;
        return;
    }
    pumping_ = true;
    const TLife life = alive_.Life();
    std::string batch;
    std::vector<std::string> lines;
    // Lines are gathered until the batch reaches kSmtpDataBatch bytes and then go out in one
    // write; OnDataSent resumes with the next batch.
    while (batch.size() < kSmtpDataBatch) {
        bool more = false;
        try {
            more = NextMessageLines(lines);
        } catch (const std::exception& e) {
            // A message that cannot be produced whole is not sent at all.
            if (life.Dead())
                return;
            if (session_.Connected())
                FailConnection("500 " + ExceptionText<SmtpException>(e, "SmtpException"));
            return;
        }
        if (life.Dead() || !session_.Connected())
            return; // a handler aborted: the close reported
        // End of message: the last partial batch becomes the prefix of the "." command, so it and
        // the final dot go out together.
        if (!more) {
            socket.OnDataSent = nullptr;
            pumping_ = false;
            SetState(smtpInternalReady, false);
            RunCommand(smtpData, ".", {250}, nullptr, batch);
            return;
        }
        for (const std::string& raw : lines) {
            // Dot-stuffed before checking and sending, so a body line "." becomes ".." and cannot
            // end the message early.
            std::string line = StuffDot(raw);
            if (const TSmtpLineFault fault = CheckMessageLine(line);
                fault != TSmtpLineFault::None) {
                FailConnection("500 " + MessageLineFaultText(fault));
                return;
            }
            TriggerDisplay("> " + line);
            if (life.Dead() || !session_.Connected())
                return;
            batch += line;
            batch += "\r\n";
        }
    }
    // The state stays smtpWaitingResponse while the message goes out, so
    // that a reply in the middle of it is judged (and ends it).
    socket.OnDataSent = [this](TCustomWSocket*, std::uint16_t) { SendNextMessageLine(); };
    socket.SendText(batch);
}

// ---- Open and Mail --------------------------------------------------------------------

// The steps of a plan, in the order they run, and the operation each one is.
const TCustomSmtpClient::TStepEntry TCustomSmtpClient::kSteps[] = {
    {stepConnect, &TCustomSmtpClient::Connect}, {stepHelo, &TCustomSmtpClient::Helo},
    {stepEhlo, &TCustomSmtpClient::Ehlo},       {stepAuth, &TCustomSmtpClient::Auth},
    {stepVrfy, &TCustomSmtpClient::Vrfy},       {stepMailFrom, &TCustomSmtpClient::MailFrom},
    {stepRcptTo, &TCustomSmtpClient::RcptTo},   {stepData, &TCustomSmtpClient::Data},
    {stepQuit, &TCustomSmtpClient::Quit},
};

void TCustomSmtpClient::Open() {
    if (session_.Connected())
        throw SmtpException("SMTP component already connected");
    CheckReady();
    RefuseLineBreak(signOn_, "SignOn");
    Plan plan;
    plan.set(stepConnect);
    // Without authentication a plain HELO; with it EHLO then AUTH, and RunNextStep turns a failed
    // EHLO into a HELO.
    if (authType_ == smtpAuthNone) {
        plan.set(stepHelo);
    } else {
        RefuseLineBreak(username_, "Username");
        RefuseLineBreak(password_, "Password");
        plan.set(stepEhlo).set(stepAuth);
    }
    StartHighLevel(smtpOpen, plan);
}

void TCustomSmtpClient::Mail() {
    CheckReady();
    CheckConnected();
    // Everything is checked now: later steps run from the message loop,
    // where a refusal could no longer reach the caller.
    RefuseLineBreak(fromName_, "FromName");
    if (rcptName_.empty())
        throw SmtpException("RcptName list is empty");
    for (const std::string& r : rcptName_)
        RefuseLineBreak(r, "RcptName");
    CheckMessage();
    // All checks ran above, so the steps start only for a message that can be sent whole.
    StartHighLevel(smtpMail, Plan().set(stepMailFrom).set(stepRcptTo).set(stepData));
}

void TCustomSmtpClient::StartHighLevel(TSmtpRequest rq, Plan plan) {
    requestType_ = rq;
    requestResult_ = 0;
    highLevelResult_ = 0;
    lastResponse_.clear();
    errorMessage_.clear();
    plan_ = plan;
    highLevel_ = true;
    lastStep_ = stepNone;
    // While set, exceptions from the first step reach the caller of Open or Mail instead of
    // failing the request.
    startingHighLevel_ = true;
    const TLife life = alive_.Life();
    try {
        RunNextStep();
    } catch (...) {
        // The plan is undone so the client is ready again before the rethrow; skipped when the
        // client was freed.
        if (life.Alive()) {
            startingHighLevel_ = false;
            stepRunner_ = false;
            highLevel_ = false;
            plan_.reset();
            SetState(smtpReady);
        }
        throw;
    }
    if (life.Alive())
        startingHighLevel_ = false;
}

void TCustomSmtpClient::RunNextStep() {
    for (;;) {
        // The loop repeats only when a step throws from the message loop; a step that starts
        // returns, and FinishRequest calls back here when it ends.
        const bool aborted = state_ == smtpAbort;
        if (aborted) {
            plan_.reset();
            highLevelResult_ = requestResult_ = kSmtpAborted;
            errorMessage_ = "426 Operation aborted.";
        }
        stepRunner_ = true;
        if (requestResult_ != 0 && !aborted) {
            if (lastStep_ == stepEhlo) {
                // The server gets a HELO instead, and no authentication.
                plan_.reset();
                plan_.set(stepHelo);
            } else {
                highLevelResult_ = requestResult_;
                // Any other failure records its code in highLevelResult_ and drops the remaining
                // steps, keeping only a QUIT still to come.
                const bool keepQuit = plan_.test(stepQuit) && lastStep_ != stepQuit;
                plan_.reset();
                if (keepQuit)
                    plan_.set(stepQuit);
            }
        }
        const TStepEntry* entry = nullptr;
        // The first planned step in kSteps order, whatever order the bits were set in.
        for (const TStepEntry& candidate : kSteps)
            if (plan_.test(candidate.step)) {
                entry = &candidate;
                break;
            }
        // Empty plan: the high-level request ends with highLevelResult_, 0 when every step
        // succeeded; requestDone_ is reset so FinishRequest runs.
        if (!entry) {
            stepRunner_ = false;
            requestDone_ = false;
            FinishRequest(highLevelResult_);
            return;
        }
        const Step step = entry->step;
        // Cleared before the step runs, so a nested RunNextStep never starts it again.
        plan_.reset(step);
        const TLife life = alive_.Life();
        try {
            (this->*entry->run)();
            return;
        } catch (const std::exception& e) {
            if (startingHighLevel_ || life.Dead())
                throw;
            // From the message loop: the step fails like a refused command.
            lastStep_ = step;
            lastResponse_ = "500 " + ExceptionText<SmtpException>(e, "SmtpException");
            SetErrorLine(lastResponse_);
            // kSmtpLocalFailure marks a failure raised by the client itself, not a server reply.
            requestResult_ = kSmtpLocalFailure;
            requestDone_ = true;
            if (state_ != smtpAbort)
                SetState(smtpInternalReady);
        }
    }
}

} // namespace qordex::mail
