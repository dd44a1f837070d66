/*
 * Drives a POP3 client over a TReplySession. Each operation checks readiness and protocol state,
 * then calls SendCommand, which stores the request, the protocol state to enter on a "+" answer
 * and an optional continuation in next_. Session callbacks route each server line to
 * HandleGreeting, JudgeStatus or HandleDataLine. A positive answer either runs next_ (the next
 * AUTH step, the start of a multi-line listing, the parsing of STAT) or ends the request through
 * FinishRequest, which hands RequestDone to session_.Post rather than firing it in place. Open
 * chains Connect, User and Pass through kOpenSteps and openStep_, and QUIT ends only once both its
 * answer and the close have come. TLife tokens are checked after every event, because a handler
 * may destroy the client.
 */
#include "mail/Pop3Prot.h"

#include "base/Text.h"
#include "mail/MimeUtil.h"
#include "net/WSocket.h"
#include "platform/SocketErrors.h"

#include <iterator>

namespace qordex::mail {

// ---- construction ----------------------------------------------------------

TCustomPop3Cli::TCustomPop3Cli() = default;

// The token is the last member: it expires first.
TCustomPop3Cli::~TCustomPop3Cli() = default;

// ---- triggers ------------------------------------------------------------------

bool TCustomPop3Cli::Raise(const Notify& event) {
    // Fire calls a copy: the handler may replace the event (GetAll swaps handlers).
    return Fire(alive_, event, this);
}

// ---- request plumbing ------------------------------------------------------------

void TCustomPop3Cli::SetState(TPop3State s) {
    // Setting the current state again does nothing, so TriggerStateChange fires only on a real
    // change.
    if (state_ == s)
        return;
    state_ = s;
    TriggerStateChange();
}

// pop3InternalReady is the state set between chained steps (the Open steps, the AUTH exchanges),
// so the next step passes this check while the request is still running.
void TCustomPop3Cli::CheckReady(bool needConnection) const {
    const bool ready = state_ == pop3Ready || state_ == pop3InternalReady;
    if (!ready)
        throw Pop3Exception("POP3 component not ready");
    if (needConnection && !session_.Connected())
        throw Pop3Exception("POP3 component not connected");
}

// The text is stored and shown before the throw, so a caller that catches the Pop3Exception still
// finds it as the error message.
void TCustomPop3Cli::Refuse(const std::string& text) {
    errorMessage_ = text;
    TriggerDisplay(text);
    throw Pop3Exception(text);
}

// User name and password are sent inside a single command line, so a value holding a line break is
// refused before anything is sent.
void TCustomPop3Cli::CheckCredential(const std::string& value, const char* name) const {
    if (HasPop3LineBreak(value))
        throw Pop3Exception(std::string(name) + " holds CR, LF or NUL");
}

// Keeps the first error of a request; each operation clears errorMessage_ before it starts.
void TCustomPop3Cli::SetErrorLine(const std::string& line) {
    if (errorMessage_.empty())
        errorMessage_ = line;
}

void TCustomPop3Cli::SendCommand(TPop3Request rq, const std::string& cmd,
                                 TPop3ProtocolState onSuccess, std::function<void()> next) {
    // During Open the request type stays pop3Open, so the Connect, USER and PASS steps are
    // reported as that one request.
    if (!openRunning_)
        requestType_ = rq;
    requestDone_ = false;
    requestResult_ = 0;
    nextState_ = onSuccess;
    next_ = std::move(next);
    lines_ = Lines::None;
    SetState(pop3WaitingResponse);
    const TLife life = alive_.Life();
    // The display handler may destroy the client, so the session is touched only if it is still
    // alive. Without a connection the command is only displayed and the request stays waiting.
    TriggerDisplay("> " + cmd);
    if (life.Dead() || !session_.Connected())
        return;
    session_.Send(cmd + "\r\n");
}

// Shared by the commands valid only in the Transaction state. The header parser is reset so that
// RETR or TOP reads a new header, and success keeps the protocol state at pop3Transaction.
void TCustomPop3Cli::Transaction(TPop3Request rq, const std::string& word, const std::string& cmd,
                                 std::function<void()> next) {
    CheckReady(true);
    if (protocolState_ != pop3Transaction)
        Refuse("-ERR " + word + " command invalid now");
    errorMessage_.clear();
    header_.Reset();
    SendCommand(rq, cmd, pop3Transaction, std::move(next));
}

void TCustomPop3Cli::FinishRequest(int error) {
    // A second call for the same request does nothing, for example the close that follows an
    // answer which has already ended the request.
    if (requestDone_)
        return;
    // Example: "+OK" to QUIT comes in while connected, so the result is stored and a timer of
    // quitCloseMs_ starts. The later close, from the server or from SessionTimeout, calls this
    // again with kPop3Closed, and the stored answer result 0 is reported instead.
    if (requestType_ == pop3Quit && !openRunning_) {
        // QUIT ends when both its answer and the close have happened.
        if (session_.Connected() && !quitAnswered_) {
            quitAnswered_ = true;
            quitResult_ = error;
            session_.StartTimer(quitCloseMs_);
            return;
        }
        session_.StopTimer();
        // The close is what QUIT asked for: the answer tells how it went.
        if (quitAnswered_)
            error = quitResult_;
    }
    requestDone_ = true;
    // A zero error keeps any failure code already stored in requestResult_.
    if (error != 0)
        requestResult_ = error;
    if (openRunning_) {
        const bool aborted = state_ == pop3Abort;
        // openStep_ has already counted the step that just ended. Example: Pass runs as step 2 and
        // leaves openStep_ at 3, the size of kOpenSteps, so its answer ends Open with pop3Ready
        // and a posted pop3Open.
        if (aborted || error != 0 || openStep_ >= int(std::size(kOpenSteps))) {
            openRunning_ = false;
            if (aborted) {
                // An aborted Open reports kPop3Aborted whatever error came in, and the state is
                // left at pop3Abort for Abort to reset.
                error = kPop3Aborted;
                errorMessage_ = "426 Operation aborted.";
            } else {
                SetState(pop3Ready);
            }
            PostRequestDone(pop3Open, error);
            return;
        }
        SetState(pop3InternalReady);
        RunOpenStep();
        return;
    }
    // After an abort the state stays pop3Abort; Abort sets pop3Ready itself once this returns.
    if (state_ != pop3Abort)
        SetState(pop3Ready);
    PostRequestDone(requestType_, error);
}

void TCustomPop3Cli::PostRequestDone(TPop3Request rq, int error) {
    session_.Post([this, rq, error] { TriggerRequestDone(rq, std::uint16_t(error)); });
}

// Runs when the QUIT timer started in FinishRequest expires.
void TCustomPop3Cli::SessionTimeout() {
    // The server answered QUIT but keeps the connection: its close ends QUIT.
    if (session_.Connected())
        session_.Close();
}

// Marks the request failed and shows the line before the session is dropped with kPop3Failure; if
// a handler destroyed the client, the drop is skipped.
void TCustomPop3Cli::FailConnection(const std::string& line) {
    lastResponse_ = line;
    SetErrorLine(line);
    requestResult_ = kPop3Failure;
    lines_ = Lines::None;
    const TLife life = alive_.Life();
    TriggerDisplay(line);
    if (life.Dead())
        return;
    session_.Drop(kPop3Failure);
}

// ---- connection --------------------------------------------------------------------

void TCustomPop3Cli::Connect() {
    // The timestamp from an earlier greeting is cleared so that APOP cannot use it on a new
    // connection.
    CheckReady();
    if (session_.Connected())
        throw Pop3Exception("POP3 component already connected");
    if (!openRunning_)
        requestType_ = pop3Connect;
    requestDone_ = false;
    requestResult_ = 0;
    timestamp_.clear();
    errorMessage_.clear();
    lastResponse_.clear();
    quitAnswered_ = false;
    lines_ = Lines::None;
    next_ = nullptr;
    SetState(pop3DnsLookup);
    const TLife life = alive_.Life();
    try {
        session_.Lookup(host_, port_, localAddr_);
    } catch (...) {
        if (life.Alive()) {
            session_.ForgetLookup();
            requestDone_ = true;
            openRunning_ = false;
            session_.Abort();
            if (life.Alive())
                SetState(pop3Ready);
        }
        throw;
    }
}

void TCustomPop3Cli::SessionConnectFailed(const TReplySession::ConnectFailure& failure) {
    using Stage = TReplySession::ConnectFailure::Stage;
    // Abort cancels a lookup and ends the request itself.
    if (failure.stage == Stage::Lookup && state_ == pop3Abort)
        return;
    // A failure with a cause reports kPop3Failure with the exception's text; otherwise it reports
    // the socket's error code and text. Both get an "-ERR " prefix.
    const int code = failure.cause ? kPop3Failure : failure.error;
    lastResponse_ = failure.cause
                        ? "-ERR " + ExceptionText<Pop3Exception>(*failure.cause, "Pop3Exception")
                        : "-ERR " + failure.text;
    statusCode_ = kPop3Failure;
    requestResult_ = code;
    SetErrorLine(lastResponse_);
    FinishRequest(code);
}

void TCustomPop3Cli::SessionPhase(TReplySession::Phase phase) {
    if (phase == TReplySession::Phase::Connecting)
        SetState(pop3Connecting);
    else if (phase == TReplySession::Phase::Up)
        SetState(pop3WaitingBanner);
    else if (state_ == pop3Connecting) // a failed connect was closed
        SetState(pop3Ready);
}

void TCustomPop3Cli::SessionLineTooLong() {
    FailConnection("-ERR Line longer than " + std::to_string(kMaxPop3Line) + " bytes");
}

// A connection that never came up ends the request with its drop code alone, without
// OnSessionClosed.
void TCustomPop3Cli::SessionEnded(const TReplySession::End& end) {
    if (!end.wasOpen) {
        FinishRequest(end.dropCode);
        return;
    }
    // lines_ is still set only while a multi-line answer is being read.
    const bool cutAnswer = lines_ != Lines::None && !requestDone_;
    lines_ = Lines::None;
    protocolState_ = pop3Disconnected;
    // A false result from Fire stops the handling here.
    if (!Fire(alive_, OnSessionClosed, this, std::uint16_t(end.error)))
        return;
    if (end.dropCode != 0) {
        FinishRequest(end.dropCode);
        return;
    }
    if (cutAnswer) {
        // A multi-line answer without its final "." is no answer.
        SetErrorLine("-ERR Disconneced unexpectedly");
        requestResult_ = kPop3Failure;
        const TLife life = alive_.Life();
        TriggerDisplay("-ERR Disconneced unexpectedly");
        if (life.Dead())
            return;
        FinishRequest(kPop3Failure);
        return;
    }
    // A plain close reports kPop3Closed; for QUIT, FinishRequest swaps in the stored answer
    // result.
    FinishRequest(kPop3Closed);
}

// ---- lines from the server -----------------------------------------------------------

void TCustomPop3Cli::SessionLine(const std::string& line, TReplyFramer::Kind kind) {
    // Every line becomes lastResponse_ before any handling, and the continuations read it from
    // there: the STAT numbers, the CRAM challenge.
    lastResponse_ = line;
    const TLife life = alive_.Life();
    TriggerResponse(line);
    if (life.Dead())
        return;
    switch (state_) {
    case pop3WaitingBanner:
        HandleGreeting(line);
        return;
    case pop3WaitingResponse:
        // Body lines come only after StartLines has called session_.ExpectBody for a listing or a
        // message.
        if (kind == TReplyFramer::Kind::Body || kind == TReplyFramer::Kind::BodyEnd)
            HandleDataLine(line, kind == TReplyFramer::Kind::BodyEnd);
        else
            JudgeStatus(line);
        return;
    default:
        TriggerDisplay("< " + line);
        return;
    }
}

void TCustomPop3Cli::HandleGreeting(const std::string& line) {
    const TLife life = alive_.Life();
    TriggerDisplay("< " + line);
    // The state is checked again after the display, since a handler may have aborted the client.
    if (life.Dead() || state_ != pop3WaitingBanner)
        return;
    if (line.empty() || line[0] != '+') {
        // A refusing greeting ends the request through the close.
        statusCode_ = kPop3Failure;
        requestResult_ = kPop3Failure;
        SetErrorLine(line);
        session_.Close();
        return;
    }
    statusCode_ = 0;
    // The greeting's APOP timestamp is kept for APop, which refuses the command when it is empty.
    timestamp_ = ApopTimestamp(line);
    protocolState_ = pop3WaitingUser;
    SetState(pop3Connected);
    if (life.Dead())
        return;
    TriggerSessionConnected(0);
    if (life.Dead())
        return;
    FinishRequest(0);
}

void TCustomPop3Cli::JudgeStatus(const std::string& line) {
    const TLife life = alive_.Life();
    TriggerDisplay("< " + line);
    if (life.Dead() || state_ != pop3WaitingResponse)
        return;
    if (requestType_ == pop3Quit && quitAnswered_)
        return; // QUIT was answered: only the close is awaited
    // On "+" the protocol state moves to the one given to SendCommand. next_ is moved out and
    // cleared before the call, because the continuation usually calls SendCommand, which stores a
    // new one.
    if (!line.empty() && line[0] == '+') {
        statusCode_ = 0;
        requestResult_ = 0;
        protocolState_ = nextState_;
        if (next_) {
            const std::function<void()> next = std::move(next_);
            next_ = nullptr;
            next();
            return;
        }
        FinishRequest(0);
        return;
    }
    statusCode_ = kPop3Failure;
    requestResult_ = kPop3Failure;
    // A refusal drops the continuation, so no further step of the exchange is sent.
    next_ = nullptr;
    SetErrorLine(line);
    FinishRequest(kPop3Failure);
}

// The session is switched to body lines before the Begin event, so a handler sees the listing or
// message already started.
void TCustomPop3Cli::StartLines(Lines kind) {
    lines_ = kind;
    session_.ExpectBody();
    switch (kind) {
    case Lines::List:
        Raise(OnListBegin);
        return;
    case Lines::Uidl:
        Raise(OnUidlBegin);
        return;
    case Lines::Message:
        Raise(OnMessageBegin);
        return;
    case Lines::None:
        return;
    }
}

void TCustomPop3Cli::HandleDataLine(const std::string& line, bool end) {
    const Lines kind = lines_;
    if (end) {
        lines_ = Lines::None;
        // A listing of any other kind ends with OnMessageEnd.
        const Notify& end = kind == Lines::List   ? OnListEnd
                            : kind == Lines::Uidl ? OnUidlEnd
                                                  : OnMessageEnd;
        if (!Raise(end))
            return;
        lastResponse_.clear();
        FinishRequest(0);
        return;
    }
    // A dot-stuffed line, such as "..x", loses its leading dot. Only then is lastResponse_
    // replaced, because otherwise it already holds the line.
    const std::string_view data = UnstuffDot(line);
    if (data.size() != line.size())
        lastResponse_.assign(data);
    switch (kind) {
    case Lines::List:
        ReadTwoNumbers(lastResponse_, msgNum_, msgSize_);
        Raise(OnListLine);
        return;
    case Lines::Uidl:
        ReadNumberAndId(lastResponse_, msgNum_, msgUidl_);
        Raise(OnUidlLine);
        return;
    case Lines::Message:
        // OnHeaderEnd fires once, when the header parser reports the end of the header. If the
        // handler destroyed the client or lines_ changed (Abort clears it), that line is not
        // passed on as OnMessageLine.
        if (header_.InHeader() && header_.Feed(lastResponse_)) {
            if (!Raise(OnHeaderEnd) || lines_ != kind)
                return;
        }
        Raise(OnMessageLine);
        return;
    case Lines::None:
        return;
    }
}

// ---- operations ------------------------------------------------------------------------

void TCustomPop3Cli::Open() {
    CheckReady();
    if (session_.Connected())
        throw Pop3Exception("pop3 component already connected");
    // Both credentials are checked before anything starts, so a bad value fails Open at once
    // instead of after connecting.
    CheckCredential(userName_, "UserName");
    CheckCredential(passWord_, "PassWord");
    requestType_ = pop3Open;
    openRunning_ = true;
    openStep_ = 0;
    errorMessage_.clear();
    lastResponse_.clear();
    const TLife life = alive_.Life();
    try {
        RunOpenStep();
    } catch (...) {
        // A refusal of the first step stops Open, and the exception reaches Open's caller.
        if (life.Alive())
            openRunning_ = false;
        throw;
    }
}

// The steps of Open, in order.
const TCustomPop3Cli::OpenStep TCustomPop3Cli::kOpenSteps[] = {
    &TCustomPop3Cli::Connect,
    &TCustomPop3Cli::User,
    &TCustomPop3Cli::Pass,
};

void TCustomPop3Cli::RunOpenStep() {
    const int step = openStep_++;
    if (step == 0) {
        (this->*kOpenSteps[0])(); // from Open itself: a refusal reaches its caller
        return;
    }
    const TLife life = alive_.Life();
    // Steps after the first run from FinishRequest inside a server callback. Their exception is
    // turned into a posted pop3Open failure instead of leaving the callback.
    try {
        (this->*kOpenSteps[step])();
    } catch (const std::exception& e) {
        // From the message loop: the step fails like a refused command.
        if (life.Dead())
            return;
        SetErrorLine(e.what());
        openRunning_ = false;
        requestDone_ = true;
        SetState(pop3Ready);
        PostRequestDone(pop3Open, kPop3Failure);
    }
}

void TCustomPop3Cli::User() {
    CheckReady(true);
    // USER is accepted up to pop3WaitingUser. The name is sent trimmed, while the error message is
    // kept when USER runs as an Open step.
    if (protocolState_ > pop3WaitingUser)
        Refuse("-ERR USER command invalid now");
    CheckCredential(userName_, "UserName");
    if (!openRunning_)
        errorMessage_.clear();
    SendCommand(pop3User, "USER " + Trim(userName_), pop3WaitingPass, nullptr);
}

void TCustomPop3Cli::Pass() {
    CheckReady(true);
    // PASS is accepted up to pop3WaitingPass, so a PASS after a refused USER still goes out.
    if (protocolState_ > pop3WaitingPass)
        Refuse("-ERR PASS command invalid now");
    CheckCredential(passWord_, "PassWord");
    if (!openRunning_)
        errorMessage_.clear();
    // The password goes as typed: its outer spaces are part of it.
    SendCommand(pop3Pass, "PASS " + passWord_, pop3Transaction, nullptr);
}

void TCustomPop3Cli::RPop() {
    CheckReady(true);
    if (protocolState_ > pop3WaitingPass)
        Refuse("-ERR RPOP command invalid now");
    CheckCredential(passWord_, "PassWord");
    errorMessage_.clear();
    SendCommand(pop3RPop, "RPOP " + passWord_, pop3Transaction, nullptr);
}

void TCustomPop3Cli::APop() {
    CheckReady(true);
    // APOP is allowed only right after the greeting, and it needs the timestamp stored by
    // HandleGreeting.
    if (protocolState_ != pop3WaitingUser)
        Refuse("-ERR APOP command invalid now");
    if (timestamp_.empty())
        Refuse("-ERR Server does not support APOP (no timestamp)");
    CheckCredential(userName_, "UserName");
    CheckCredential(passWord_, "PassWord");
    errorMessage_.clear();
    SendCommand(pop3APop, "APOP " + Trim(userName_) + " " + ApopDigest(timestamp_, passWord_),
                pop3Transaction, nullptr);
}

void TCustomPop3Cli::Auth() {
    CheckReady(true);
    if (protocolState_ > pop3WaitingUser)
        Refuse("-ERR AUTH command invalid now");
    CheckCredential(userName_, "UserName");
    CheckCredential(passWord_, "PassWord");
    // popAuthNone falls back to plain USER. LOGIN and CRAM continue through the continuation once
    // the server answers the AUTH line with "+".
    switch (authType_) {
    case popAuthNone:
        User();
        return;
    case popAuthLogin:
        errorMessage_.clear();
        SendCommand(pop3Auth, "AUTH LOGIN", pop3WaitingUser, [this] { AuthLoginUser(); });
        return;
    case popAuthCramMD5:
    case popAuthCramSHA1:
        errorMessage_.clear();
        AuthCram(authType_ == popAuthCramSHA1);
        return;
    }
}

void TCustomPop3Cli::AuthLoginUser() {
    // Passing through pop3InternalReady lets each step show as its own state change, since
    // SetState ignores pop3WaitingResponse being set again.
    SetState(pop3InternalReady);
    SendCommand(pop3User, EncodeBase64(userName_), pop3WaitingUser, [this] {
        SetState(pop3InternalReady);
        SendCommand(pop3Pass, EncodeBase64(passWord_), pop3Transaction, nullptr);
    });
}

void TCustomPop3Cli::AuthCram(bool sha1) {
    SendCommand(pop3Auth, sha1 ? "AUTH CRAM-SHA1" : "AUTH CRAM-MD5", pop3WaitingUser, [this, sha1] {
        // The challenge is the "+" line kept in lastResponse_; a line of two characters or fewer
        // holds no challenge after "+ ".
        if (lastResponse_.size() <= 2) {
            lastResponse_ = std::string(sha1 ? "-ERR Malformed SHA1 Challenge: "
                                             : "500 Malformed MD5 Challenge: ") +
                            lastResponse_;
            SetErrorLine(lastResponse_);
            requestResult_ = kPop3Failure;
            FinishRequest(kPop3Failure);
            return;
        }
        SetState(pop3InternalReady);
        SendCommand(pop3Pass, Pop3CramResponse(userName_, passWord_, lastResponse_, sha1),
                    pop3Transaction, nullptr);
    });
}

void TCustomPop3Cli::Quit() {
    CheckReady();
    errorMessage_.clear();
    quitAnswered_ = false;
    // Without a connection QUIT completes at once with result 0, still reported through a posted
    // RequestDone.
    if (!session_.Connected()) {
        requestType_ = pop3Quit;
        requestDone_ = true;
        SetState(pop3Ready);
        PostRequestDone(pop3Quit, 0);
        return;
    }
    SendCommand(pop3Quit, "QUIT", pop3Disconnected, nullptr);
}

void TCustomPop3Cli::Stat() {
    Transaction(pop3Stat, "STAT", "STAT", [this] {
        // The "+OK" line of STAT carries the message count and the total size.
        ReadTwoNumbers(lastResponse_, msgCount_, msgSize_);
        FinishRequest(0);
    });
}

void TCustomPop3Cli::List() {
    // A positive msgNum_ asks for one message, whose numbers come on the status line; zero or less
    // asks for the multi-line listing of all messages.
    if (msgNum_ > 0) {
        Transaction(pop3List, "LIST", "LIST " + std::to_string(msgNum_), [this] {
            ReadTwoNumbers(lastResponse_, msgNum_, msgSize_);
            FinishRequest(0);
        });
        return;
    }
    Transaction(pop3List, "LIST", "LIST", [this] { StartLines(Lines::List); });
}

void TCustomPop3Cli::Uidl() {
    if (msgNum_ > 0) {
        Transaction(pop3Uidl, "UIDL", "UIDL " + std::to_string(msgNum_), [this] {
            ReadNumberAndId(lastResponse_, msgNum_, msgUidl_);
            FinishRequest(0);
        });
        return;
    }
    Transaction(pop3Uidl, "UIDL", "UIDL", [this] { StartLines(Lines::Uidl); });
}

void TCustomPop3Cli::Retr() {
    Transaction(pop3Retr, "RETR", "RETR " + std::to_string(msgNum_),
                [this] { StartLines(Lines::Message); });
}

void TCustomPop3Cli::Top() {
    CheckReady(true);
    if (protocolState_ != pop3Transaction)
        Refuse("-ERR TOP command invalid now");
    // Checked here because Transaction knows nothing of msgLines_; its own state checks repeat the
    // ones above.
    if (msgLines_ < 0)
        throw Pop3Exception("Invalid MsgLines for TOP command");
    Transaction(pop3Top, "TOP", "TOP " + std::to_string(msgNum_) + " " + std::to_string(msgLines_),
                [this] { StartLines(Lines::Message); });
}

void TCustomPop3Cli::Dele() {
    Transaction(pop3Dele, "DELE", "DELE " + std::to_string(msgNum_), nullptr);
}

void TCustomPop3Cli::Noop() {
    Transaction(pop3Noop, "NOOP", "NOOP", nullptr);
}

void TCustomPop3Cli::Last() {
    Transaction(pop3Last, "LAST", "LAST", [this] {
        // The answer's number replaces msgNum_.
        msgNum_ = ReadNumber(lastResponse_);
        FinishRequest(0);
    });
}

void TCustomPop3Cli::RSet() {
    Transaction(pop3RSet, "RSET", "RSET", nullptr);
}

void TCustomPop3Cli::Abort() {
    // The state is set first, so SessionConnectFailed and FinishRequest see pop3Abort while the
    // close is handled.
    SetState(pop3Abort);
    next_ = nullptr;
    const TLife life = alive_.Life();
    if (session_.Abort()) { // no session was up for the socket to close
        protocolState_ = pop3Disconnected;
        lines_ = Lines::None;
    }
    if (life.Dead())
        return;
    // A request that the close did not end (a lookup, a connect) ends here.
    if (!requestDone_) {
        FinishRequest(kPop3Aborted);
        if (life.Dead())
            return;
    }
    SetState(pop3Ready);
}

} // namespace qordex::mail
