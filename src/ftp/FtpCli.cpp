// The control side of the FTP client: properties, commands and replies, the
// plans of the complete operations, the proxy modes and the blocking twins.

#include "ftp/FtpCli.h"

#include "base/Text.h"
#include "ftp/FtpText.h"
#include "platform/MessageLoop.h"
#include "platform/SocketErrors.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <thread>

namespace qordex::ftp {
namespace {

// Posted to the hidden window and handled in WndProc from the loop, so OnRequestDone never runs
// inside the call that ended the request.
enum : unsigned {
    WM_FTP_REQUEST_DONE = WM_USER + 1,
    WM_FTP_START_SEND = WM_USER + 2,
};

// Counts the public calls in progress: a refusal inside one is raised to
// its caller, a refusal from the loop ends the request instead.
struct CallGuard {
    // Counts the public calls on the stack; RefuseCall reads callDepth_ to choose between throwing
    // and ending the request.
    explicit CallGuard(int& depth) : depth_(depth) { ++depth_; }
    ~CallGuard() { --depth_; }
    int& depth_;
};

// The mask bit of a step, e.g. Bit(3) == 8; step numbers must stay below 64.
constexpr std::uint64_t Bit(int step) {
    return std::uint64_t(1) << step;
}

} // namespace

TCustomFtpCli::TCustomFtpCli() {
    // Messages posted to the hidden window come back through WndProc.
    window_ = std::make_unique<HiddenWindow>(
        [this](unsigned msg, WPARAM w, LPARAM l) { WndProc(msg, w, l); });
    // A line past the limit is read cut, never taken for a reply of its own.
    session_.SetCutLongLines(true);
    TWSocket& ctrl = session_.Socket();
    ctrl.OnSocksError = [this](TCustomWSocket*, int, const std::string& msg) { socksError_ = msg; };
    auto bg = [this](TCustomWSocket*, const std::exception& e, bool& canClose) {
        canClose = false; // the client decides, and aborts both sockets itself
        BgException(e);
    };
    ctrl.OnBgException = bg;
    data_.OnBgException = bg;
    data_.OnSessionAvailable = [this](TCustomWSocket*, std::uint16_t e) {
        DataSessionAvailable(e);
    };
    data_.OnSessionConnected = [this](TCustomWSocket*, std::uint16_t e) {
        DataSessionConnected(e);
    };
    data_.OnDataAvailable = [this](TCustomWSocket*, std::uint16_t e) { DataAvailable(e); };
    data_.OnDataSent = [this](TCustomWSocket*, std::uint16_t e) { DataSent(e); };
    data_.OnSessionClosed = [this](TCustomWSocket*, std::uint16_t e) { DataSessionClosed(e); };
    // Holds one block of transfer data.
    dataBuffer_.resize(kFtpDataBlock);
    bandwidth_.OnResume = [this] { BandwidthResume(); };
    connectTimer_ = std::make_unique<QTimer>();
    // Single shot: armed by DoOpen, and it fires ConnectTimedOut.
    connectTimer_->setSingleShot(true);
    QObject::connect(connectTimer_.get(), &QTimer::timeout, connectTimer_.get(),
                     [this] { ConnectTimedOut(); });
}

TCustomFtpCli::~TCustomFtpCli() {
    // Handlers are cleared after this, so socket events that still arrive reach no part of this
    // object.
    alive_.Expire(); // whoever called into us and is still on the stack sees it
    for (TWSocket* s : {&session_.Socket(), &data_}) {
        s->OnDnsLookupDone = nullptr;
        s->OnSessionConnected = nullptr;
        s->OnSessionClosed = nullptr;
        s->OnDataAvailable = nullptr;
        s->OnDataSent = nullptr;
        s->OnSessionAvailable = nullptr;
        s->OnBgException = nullptr;
        s->OnSocksError = nullptr;
    }
    CloseLocalFile();
}

// ---- properties ------------------------------------------------------------

TFtpShareMode TCustomFtpCli::ShareMode() const {
    // A stored value outside the enum's range is read as exclusive.
    return shareMode_ >= ftpShareCompat && shareMode_ <= ftpShareDenyNone
               ? TFtpShareMode(shareMode_)
               : ftpShareExclusive;
}

void TCustomFtpCli::SetConnectionType(TFtpConnectionType v) {
    // Under a CallGuard, so a refusal here goes to the caller: through OnError, or by throwing.
    CallGuard guard(callDepth_);
    if (connected_) {
        RefuseCall("FTP component connected");
        return;
    }
    connectionType_ = v;
}

void TCustomFtpCli::SetDataPortRangeStart(std::uint32_t v) {
    CallGuard guard(callDepth_);
    // Only the upper bound is checked; the range is not checked against the other end.
    if (v > 65535) {
        RefuseCall("DataPortRangeStart must be in the range 0..65535");
        return;
    }
    dataPortRangeStart_ = v;
}

void TCustomFtpCli::SetDataPortRangeEnd(std::uint32_t v) {
    CallGuard guard(callDepth_);
    if (v > 65535) {
        RefuseCall("DataPortRangeEnd must be in the range 0..65535");
        return;
    }
    dataPortRangeEnd_ = v;
}

// ---- small helpers ---------------------------------------------------------

void TCustomFtpCli::SetState(TFtpState s) {
    // OnStateChange fires only on a real change; the handler may destroy the object, so callers
    // check their TLife afterwards.
    if (state_ == s)
        return;
    state_ = s;
    if (auto h = OnStateChange)
        h(this);
}

bool TCustomFtpCli::AllowsStart() const {
    return state_ == ftpReady || state_ == ftpInternalReady || state_ == ftpPasvReady;
}

// The handler takes the text by non-const reference, so it gets a copy and the caller's string
// stays unchanged.
void TCustomFtpCli::Display(const std::string& msg) {
    if (auto h = OnDisplay) {
        std::string m = msg;
        h(this, m);
    }
}

void TCustomFtpCli::RefuseCall(const std::string& msg) {
    const bool wasHighLevel = highLevel_;
    // A refusal drops the plan and any pending continuation, and sets refused_, which Synchronize
    // reads.
    plan_ = 0;
    next_ = doneAsync_ = nullptr;
    highLevel_ = false;
    lastResponse_.clear();
    errorMessage_.clear();
    refused_ = true;
    // A plan refused between steps goes from internal-ready back to ready.
    if (wasHighLevel && state_ == ftpInternalReady)
        SetState(ftpReady);
    std::string m = msg;
    if (callDepth_ == 0) {
        // A step of a complete operation, run from the loop: nobody can
        // catch an exception here, and the request must still end.
        const TLife life = alive_.Life();
        // The handler may destroy the object; life tells whether to go on.
        if (auto h = OnError)
            h(this, m);
        if (life.Dead())
            return;
        errorMessage_ = msg;
        // Reopened so FinishRequest is not a no-op; highLevel_ is already false, so it ends the
        // request through EndRequest with 500.
        requestDone_ = false;
        FinishRequest(500);
        return;
    }
    // Inside a public call: OnError takes the refusal if set; without a handler FtpException
    // reaches the caller.
    if (auto h = OnError) {
        h(this, m);
        return;
    }
    throw FtpException(msg);
}

bool TCustomFtpCli::MayStartCommand() {
    // Both the ready check and the connected check raise their refusal through RefuseCall.
    if (!AllowsStart()) {
        RefuseCall("FTP component not ready");
        return false;
    }
    if (!connected_) {
        RefuseCall("FTP component not connected");
        return false;
    }
    return true;
}

bool TCustomFtpCli::CheckField(const char* name, const std::string& value) {
    // A field may not hold CR, LF or NUL, because it is sent inside a command line.
    if (!HasCommandBreak(value))
        return true;
    RefuseCall(std::string(name) + " contains CR, LF or NUL");
    return false;
}

bool TCustomFtpCli::CheckPlanFields(Plan plan) {
    // Checks only the fields that the plan's steps send, before the first command. E.g. GetAsync
    // (PORT, RETR) checks only HostFileName.
    auto has = [plan](int step) { return (plan & Bit(step)) != 0; };
    if (has(stUser) && !CheckField("UserName", userName_))
        return false;
    // Through a proxy, USER also carries the host and the port, so those are checked with it.
    if (has(stUser) && connectionType_ == ftpProxy &&
        (!CheckField("HostName", hostName_) || !CheckField("Port", port_)))
        return false;
    if (has(stPass) && !CheckField("PassWord", passWord_))
        return false;
    if (has(stAcct) && !CheckField("Account", account_))
        return false;
    if (has(stCwd) && !CheckField("HostDirName", hostDirName_))
        return false;
    for (int s :
         {stSize, stMkd, stRmd, stDele, stRnfr, stGet, stPut, stAppend, stDir, stLs, stMlsd})
        if (has(s) && !CheckField("HostFileName", hostFileName_))
            return false;
    // RNTO and QUOTE both send LocalFileName, as RunStep does.
    if ((has(stRnto) || has(stQuote)) && !CheckField("LocalFileName", localFileName_))
        return false;
    return true;
}

std::string TCustomFtpCli::ClosedLine(int error) const {
    // With error 0 it is just this line; otherwise the socket error's text and number are
    // appended.
    std::string line = "500 Control connection closed.";
    if (error != 0)
        line += " " + WSocketErrorText(error) + " (socket error #" + std::to_string(error) + ")";
    return line;
}

std::string TCustomFtpCli::UserCommand() const {
    // In proxy mode USER also names the target server (see ProxyUserCommand).
    return connectionType_ == ftpProxy ? ProxyUserCommand(userName_, hostName_, port_)
                                       : "USER " + userName_;
}

std::int64_t TCustomFtpCli::NowMs() const {
    // Steady clock: immune to changes of the wall clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TCustomFtpCli::PostToSelf(unsigned msg, WPARAM w, LPARAM l) {
    window_->Post(msg, w, l);
}

void TCustomFtpCli::WndProc(unsigned msg, WPARAM w, LPARAM l) {
    try {
        // An exception thrown while a message is handled goes to BgException rather than into the
        // loop.
        switch (msg) {
        case WM_FTP_REQUEST_DONE:
            if (auto h = OnRequestDone)
                h(this, TFtpRequest(w), std::uint16_t(l));
            break;
        case WM_FTP_START_SEND:
            SendNextBlock();
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        BgException(e);
    }
}

void TCustomFtpCli::BgException(const std::exception& e) {
    // OnBgException may clear canClose to keep the connection; any exception it throws is
    // swallowed, and unless it vetoes, both sockets are aborted.
    const TLife life = alive_.Life();
    bool canClose = true;
    try {
        if (auto h = OnBgException)
            h(this, e, canClose);
    } catch (...) {
    }
    if (life.Dead() || !canClose)
        return;
    try {
        AbortAsync();
    } catch (...) {
    }
}

// ---- commands and replies --------------------------------------------------

void TCustomFtpCli::RunCommand(const std::string& cmd, std::vector<int> accepted, TFtpRequest rq,
                               int step, Continuation after) {
    // ABOR, STAT and QUIT skip the readiness check, so they may go out while another reply is
    // awaited.
    const bool special = cmd == "ABOR" || cmd == "STAT" || cmd == "QUIT";
    if (!special && !MayStartCommand())
        return;
    SendCommand(cmd, std::move(accepted), rq, step, after, &TCustomFtpCli::JudgeReply);
}

void TCustomFtpCli::SendCommand(const std::string& cmd, std::vector<int> accepted, TFtpRequest rq,
                                int step, Continuation after, Continuation judge) {
    // Inside a plan the request type stays the plan's own.
    if (!highLevel_)
        requestType_ = rq;
    accepted_ = std::move(accepted);
    replyLines_.clear();
    requestDone_ = false;
    requestResult_ = 0;
    // `judge` handles the reply (usually JudgeReply); `after`, if set, replaces the normal end of
    // the request.
    next_ = judge;
    doneAsync_ = after;
    currentStep_ = step;
    errorMessage_.clear();
    const TLife life = alive_.Life();
    // The state is set before OnCommand, which may rewrite the command.
    SetState(ftpWaitingResponse);
    if (life.Dead())
        return;
    std::string c = cmd;
    if (auto h = OnCommand) {
        h(this, c);
        if (life.Dead())
            return;
    }
    // The command as OnCommand left it is checked again for line breaks.
    if (HasCommandBreak(c)) {
        requestDone_ = true;
        SetState(ftpReady);
        RefuseCall("Command contains CR, LF or NUL");
        return;
    }
    Display("> " + c);
    if (life.Dead())
        return;
    // Send fails only without a session; that case is handled below.
    if (session_.Send(c + "\r\n"))
        return;
    // QUIT without a connection counts as done (200, result 0); any other command fails with 550.
    const bool quit = c == "QUIT";
    statusCode_ = quit ? 200 : 550;
    lastResponse_ = std::to_string(statusCode_) + " not connected";
    next_ = doneAsync_ = nullptr;
    connected_ = false;
    if (quit) {
        FinishRequest(0);
        return;
    }
    errorMessage_ = lastResponse_;
    requestResult_ = 550;
    FinishRequest(550);
}

void TCustomFtpCli::SessionLine(const std::string& raw, TReplyFramer::Kind kind) {
    const TLife life = alive_.Life();
    // A line ends with its last CR too, however many came before the LF.
    const std::string line(TrimLineEnd(raw));
    const bool last = kind == TReplyFramer::Kind::Last;
    lastResponse_ = line;
    // Past the limit, lines still set lastResponse_ but are no longer accumulated.
    if (replyLines_.size() < kFtpReplyAccumulatorLimit)
        replyLines_ += line + "\r\n";
    // Stops when Fire reports false after OnResponse.
    if (!Fire(alive_, OnResponse, this))
        return;
    switch (state_) {
    case ftpWaitingBanner:
        Display(line);
        // Every banner line is shown, but only the last decides.
        if (life.Dead() || !last)
            return;
        statusCode_ = ReplyCode(line);
        // A banner other than 220: the session is closed, and the request ends when the close is
        // reported.
        if (statusCode_ != 220) {
            if (errorMessage_.empty())
                errorMessage_ = line;
            requestResult_ = statusCode_;
            session_.Close();
            return;
        }
        SetState(ftpConnected);
        if (life.Dead())
            return;
        if (auto h = OnSessionConnected) {
            h(this, 0);
            if (life.Dead())
                return;
        }
        // Inside a plan this runs the next step, usually USER.
        FinishRequest(0);
        return;
    case ftpWaitingResponse:
        if (last) {
            Display("< " + line);
            if (life.Dead())
                return;
            statusCode_ = ReplyCode(line);
            // Only the last line of a reply carries the code that decides.
            if (next_)
                (this->*next_)();
            return;
        }
        Display(line);
        return;
    default:
        Display(line);
        return;
    }
}

void TCustomFtpCli::JudgeReply() {
    // An empty list accepts any code below 500: QUOTE with 450 succeeds, with 550 fails. Otherwise
    // only listed codes pass: USER accepts 331 or 230, and 530 fails.
    const bool ok = accepted_.empty() ? statusCode_ < 500
                                      : std::find(accepted_.begin(), accepted_.end(),
                                                  statusCode_) != accepted_.end();
    if (!ok) {
        requestResult_ = statusCode_;
        if (errorMessage_.empty())
            errorMessage_ = lastResponse_;
    }
    // A 227 in passive mode is kept for the data connection, and ftpPasvReady then survives
    // FinishRequest.
    if (statusCode_ == 227 && Passive()) {
        pasvReply_ = lastResponse_;
        SetState(ftpPasvReady);
    }
    if (ok) {
        // SIZE and directory replies are parsed only on success; a reply that does not parse
        // leaves the last value as it was.
        if (currentStep_ == stSize) {
            if (auto size = SizeFromReply(lastResponse_))
                lastFileSize_ = *size;
        } else if (currentStep_ == stCwd || currentStep_ == stMkd || currentStep_ == stPwd ||
                   currentStep_ == stCDup) {
            if (auto dir = QuotedDirectory(lastResponse_))
                lastDirectory_ = *dir;
        }
    }
    // A continuation (QuitDone) takes the place of the usual end.
    if (doneAsync_) {
        (this->*doneAsync_)();
        return;
    }
    FinishRequest(requestResult_);
}

void TCustomFtpCli::QuitDone() {
    // The close ends the request (see SessionEnded).
    session_.Close();
}

// ---- the end of a request -------------------------------------------------------

void TCustomFtpCli::FinishRequest(int error) {
    // Only the first call counts; later reports of the same request are ignored.
    if (requestDone_)
        return;
    requestDone_ = true;
    // RunNextStep reads this to decide on PASS and ACCT.
    lastStepCode_ = statusCode_;
    // Success inside a plan goes on to the next step; an error ends the whole plan at once.
    if (error == 0 && highLevel_) {
        if (state_ != ftpAbort && state_ != ftpPasvReady)
            SetState(ftpInternalReady);
        RunNextStep();
        return;
    }
    EndRequest(error);
}

void TCustomFtpCli::EndRequest(int error) {
    xferActive_ = false;
    StopBandwidth();
    // The data socket and the local file are closed whatever the outcome; an error while closing
    // is swallowed.
    if (data_.State() != wsClosed) {
        try {
            data_.Close();
        } catch (...) {
        }
    }
    CloseLocalFile();
    // A plan that ran QUIT reports the reply it had before QUIT, not the 221.
    if (highLevel_ && quitSaved_) {
        lastResponse_ = savedResponse_;
        statusCode_ = savedStatus_;
    }
    highLevel_ = false;
    plan_ = 0;
    requestResult_ = error;
    next_ = doneAsync_ = nullptr;
    // The code travels in 16 bits of LPARAM.
    PostToSelf(WM_FTP_REQUEST_DONE, WPARAM(requestType_), LPARAM(std::uint16_t(error)));
    SetState(ftpReady);
}

// ---- complete operations ----------------------------------------------------------

void TCustomFtpCli::StartPlan(Plan plan, TFtpRequest rq) {
    // Refusals here reach the caller, because the plan functions hold a CallGuard.
    if (!AllowsStart()) {
        RefuseCall("FTP component not ready");
        return;
    }
    // Every field is checked before plan_ is set, so a bad field starts nothing.
    if (!CheckPlanFields(plan))
        return;
    plan_ = plan;
    highLevel_ = true;
    requestType_ = rq;
    highLevelResult_ = 0;
    requestResult_ = 0;
    lastStep_ = 0;
    lastStepCode_ = 0;
    quitSaved_ = false;
    RunNextStep();
}

void TCustomFtpCli::RunNextStep() {
    // After an abort, no step runs and the plan ends with 426.
    if (state_ == ftpAbort) {
        plan_ = 0;
        highLevelResult_ = 426;
        errorMessage_ = "426 Operation aborted.";
    } else if (requestResult_ != 0) {
        highLevelResult_ = requestResult_;
        // After a failure only QUIT stays in the plan, unless QUIT was the step that just ran;
        // then nothing stays.
        plan_ &= lastStep_ != stQuit ? Bit(stQuit) : 0;
    }
    // The order in which a plan's steps run.
    static constexpr int kOrder[] = {stOpen, stUser, stPass,  stAcct, stCwd,    stCDup, stTypeSet,
                                     stPort, stRest, stGet,   stPut,  stAppend, stDir,  stLs,
                                     stSyst, stMkd,  stRmd,   stRnfr, stRnto,   stSize, stDele,
                                     stPwd,  stAbor, stQuote, stQuit, stMlsd};
    // Steps always run in this order, whatever order a plan lists them in. E.g. RenameAsync: OPEN,
    // USER, PASS, ACCT, CWD, RNFR, RNTO, QUIT.
    for (int step : kOrder) {
        if (!(plan_ & Bit(step)))
            continue;
        plan_ &= ~Bit(step);
        // PASS only when USER asked for it.
        if (step == stPass && lastStep_ == stUser && lastStepCode_ != 331)
            continue;
        // ACCT only when the server asked for an account (332), after USER
        // or PASS; after a plain 230 there is nothing to send.
        if (step == stAcct && lastStepCode_ != 332)
            continue;
        // Inside a plan an empty HostDirName just skips CWD; a lone CwdAsync refuses it.
        if (step == stCwd && hostDirName_.empty())
            continue;
        prevStep_ = lastStep_;
        prevStepCode_ = lastStepCode_;
        lastStep_ = step;
        RunStep(step);
        return;
    }
    // With no step left, the plan ends with its collected result.
    EndRequest(highLevelResult_);
}

#define QORDEX_FTP_PLAN(name, rq, ...)                                                             \
    void TCustomFtpCli::name() {                                                                   \
        CallGuard guard(callDepth_);                                                               \
        Plan plan = 0;                                                                             \
        for (int s : {__VA_ARGS__})                                                                \
            plan |= Bit(s);                                                                        \
        StartPlan(plan, rq);                                                                       \
    }

QORDEX_FTP_PLAN(ConnectAsync, ftpConnectAsync, stOpen, stUser, stPass, stAcct)
QORDEX_FTP_PLAN(GetAsync, ftpGetAsync, stPort, stGet)
QORDEX_FTP_PLAN(RestGetAsync, ftpRestGetAsync, stPort, stRest, stGet)
QORDEX_FTP_PLAN(PutAsync, ftpPutAsync, stPort, stPut)
QORDEX_FTP_PLAN(RestPutAsync, ftpRestPutAsync, stPort, stRest, stPut)
QORDEX_FTP_PLAN(AppendAsync, ftpAppendAsync, stPort, stAppend)
QORDEX_FTP_PLAN(DirAsync, ftpDirAsync, stPort, stDir)
QORDEX_FTP_PLAN(LsAsync, ftpLsAsync, stPort, stLs)
QORDEX_FTP_PLAN(MlsdAsync, ftpMlsdAsync, stPort, stMlsd)
QORDEX_FTP_PLAN(RenAsync, ftpRenAsync, stRnfr, stRnto)
QORDEX_FTP_PLAN(ReceiveAsync, ftpReceiveAsync, stOpen, stUser, stPass, stAcct, stCwd, stTypeSet,
                stPort, stGet, stQuit)
QORDEX_FTP_PLAN(RestartGetAsync, ftpRestartGetAsync, stOpen, stUser, stPass, stAcct, stCwd,
                stTypeSet, stPort, stRest, stGet, stQuit)
QORDEX_FTP_PLAN(TransmitAsync, ftpTransmitAsync, stOpen, stUser, stPass, stAcct, stCwd, stTypeSet,
                stPort, stPut, stQuit)
QORDEX_FTP_PLAN(RestartPutAsync, ftpRestartPutAsync, stOpen, stUser, stPass, stAcct, stCwd,
                stTypeSet, stPort, stRest, stPut, stQuit)
QORDEX_FTP_PLAN(AppendFileAsync, ftpTransmitAsync, stOpen, stUser, stPass, stAcct, stCwd, stTypeSet,
                stPort, stAppend, stQuit)
QORDEX_FTP_PLAN(DirectoryAsync, ftpDirectoryAsync, stOpen, stUser, stPass, stAcct, stCwd, stPort,
                stDir, stQuit)
QORDEX_FTP_PLAN(ListAsync, ftpListAsync, stOpen, stUser, stPass, stAcct, stCwd, stPort, stLs,
                stQuit)
QORDEX_FTP_PLAN(SystemAsync, ftpSystemAsync, stOpen, stUser, stPass, stAcct, stSyst, stQuit)
QORDEX_FTP_PLAN(FileSizeAsync, ftpSizeAsync, stOpen, stUser, stPass, stAcct, stCwd, stSize, stQuit)
QORDEX_FTP_PLAN(RenameAsync, ftpRenameAsync, stOpen, stUser, stPass, stAcct, stCwd, stRnfr, stRnto,
                stQuit)
QORDEX_FTP_PLAN(DeleteAsync, ftpDeleteAsync, stOpen, stUser, stPass, stAcct, stCwd, stDele, stQuit)
QORDEX_FTP_PLAN(MkdirAsync, ftpMkdirAsync, stOpen, stUser, stPass, stAcct, stCwd, stMkd, stQuit)
QORDEX_FTP_PLAN(RmdirAsync, ftpRmdirAsync, stOpen, stUser, stPass, stAcct, stCwd, stRmd, stQuit)
QORDEX_FTP_PLAN(DoQuoteAsync, ftpDoQuoteAsync, stOpen, stUser, stPass, stAcct, stCwd, stQuote,
                stQuit)
#undef QORDEX_FTP_PLAN

// ---- single steps -----------------------------------------------------------------

#define QORDEX_FTP_STEP(name, step)                                                                \
    void TCustomFtpCli::name() {                                                                   \
        CallGuard guard(callDepth_);                                                               \
        RunStep(step);                                                                             \
    }

QORDEX_FTP_STEP(OpenAsync, stOpen)
QORDEX_FTP_STEP(UserAsync, stUser)
QORDEX_FTP_STEP(PassAsync, stPass)
QORDEX_FTP_STEP(AccountAsync, stAcct)
QORDEX_FTP_STEP(CwdAsync, stCwd)
QORDEX_FTP_STEP(CDupAsync, stCDup)
QORDEX_FTP_STEP(PwdAsync, stPwd)
QORDEX_FTP_STEP(TypeSetAsync, stTypeSet)
QORDEX_FTP_STEP(SizeAsync, stSize)
QORDEX_FTP_STEP(MkdAsync, stMkd)
QORDEX_FTP_STEP(RmdAsync, stRmd)
QORDEX_FTP_STEP(DeleAsync, stDele)
QORDEX_FTP_STEP(RenFromAsync, stRnfr)
QORDEX_FTP_STEP(RenToAsync, stRnto)
QORDEX_FTP_STEP(SystAsync, stSyst)
QORDEX_FTP_STEP(QuoteAsync, stQuote)
QORDEX_FTP_STEP(AbortXferAsync, stAbor)
QORDEX_FTP_STEP(RestAsync, stRest)
QORDEX_FTP_STEP(PortAsync, stPort)
QORDEX_FTP_STEP(QuitAsync, stQuit)
#undef QORDEX_FTP_STEP

void TCustomFtpCli::RunStep(int step) {
    // A command with a field in it: the field is checked first.
    auto withField = [this](const char* name, const std::string& value, const char* emptyText,
                            const std::string& cmd, std::vector<int> accepted, TFtpRequest rq,
                            int s) {
        // With emptyText null an empty value is allowed and the bare command is sent.
        if (emptyText && value.empty()) {
            RefuseCall(emptyText);
            return;
        }
        if (!CheckField(name, value))
            return;
        RunCommand(cmd + value, std::move(accepted), rq, s);
    };
    switch (step) {
    case stOpen:
        DoOpen();
        break;
    case stUser:
        if (userName_.empty()) {
            RefuseCall("UserName empty");
            return;
        }
        // The same checks as a plan's: UserName and, through a proxy, HostName and Port.
        if (!CheckPlanFields(Bit(stUser)))
            return;
        RunCommand(UserCommand(), {331, 230}, ftpUserAsync, stUser);
        break;
    case stPass:
        withField("PassWord", passWord_, "Password empty", "PASS ", {230, 332}, ftpPassAsync,
                  stPass);
        break;
    case stAcct:
        withField("Account", account_, "Account empty!", "ACCT ", {230, 202}, ftpAccountAsync,
                  stAcct);
        break;
    case stCwd:
        withField("HostDirName", hostDirName_, "HostDirName empty", "CWD ", {200, 250, 257},
                  ftpCwdAsync, stCwd);
        break;
    case stCDup:
        RunCommand("CDUP", {250, 257}, ftpCDupAsync, stCDup);
        break;
    case stPwd:
        RunCommand("PWD", {250, 257}, ftpPwdAsync, stPwd);
        break;
    case stTypeSet:
        // The type in effect for the transfers that follow is the one last
        // asked for, whatever Binary says by then.
        asciiType_ = !binary_;
        RunCommand(binary_ ? "TYPE I" : "TYPE A", {200}, ftpTypeSetAsync, stTypeSet);
        break;
    case stSize:
        withField("HostFileName", hostFileName_, nullptr, "SIZE ", {213}, ftpSizeAsync, stSize);
        break;
    case stMkd:
        withField("HostFileName", hostFileName_, nullptr, "MKD ", {200, 250, 257}, ftpMkdAsync,
                  stMkd);
        break;
    case stRmd:
        withField("HostFileName", hostFileName_, nullptr, "RMD ", {200, 250, 257}, ftpRmdAsync,
                  stRmd);
        break;
    case stDele:
        withField("HostFileName", hostFileName_, nullptr, "DELE ", {200, 250, 257}, ftpDeleAsync,
                  stDele);
        break;
    case stRnfr:
        withField("HostFileName", hostFileName_, nullptr, "RNFR ", {350}, ftpRenFromAsync, stRnfr);
        break;
    case stRnto:
        withField("LocalFileName", localFileName_, nullptr, "RNTO ", {200, 250, 257}, ftpRenToAsync,
                  stRnto);
        break;
    case stSyst:
        RunCommand("SYST", {215}, ftpSystAsync, stSyst);
        break;
    case stQuote:
        // LocalFileName is sent as the whole command, and any reply below 500 counts as success.
        withField("LocalFileName", localFileName_, nullptr, "", {}, ftpQuoteAsync, stQuote);
        break;
    case stAbor:
        RunCommand("ABOR", {}, ftpAbortXferAsync, stAbor);
        break;
    case stQuit:
        // Saves the reply before QUIT, for EndRequest to restore.
        if (highLevel_) {
            savedResponse_ = lastResponse_;
            savedStatus_ = statusCode_;
            quitSaved_ = true;
        }
        CloseLocalFile();
        // QuitDone closes the session; SessionEnded then ends the request.
        RunCommand("QUIT", {221}, ftpQuitAsync, stQuit, &TCustomFtpCli::QuitDone);
        break;
    case stPort:
        DoPort();
        break;
    case stRest:
        DoRest();
        break;
    case stGet:
        DoReceive("RETR");
        break;
    case stDir:
        DoReceive("LIST");
        break;
    case stLs:
        DoReceive("NLST");
        break;
    case stMlsd:
        DoReceive("MLSD");
        break;
    case stPut:
        DoSend("STOR");
        break;
    case stAppend:
        DoSend("APPE");
        break;
    default:
        break;
    }
}

// ---- the control connection ----------------------------------------------------------

void TCustomFtpCli::DoOpen() {
    if (!AllowsStart()) {
        RefuseCall("FTP component not ready");
        return;
    }
    if (connected_) {
        RefuseCall("FTP component already connected");
        return;
    }
    // Inside a plan the plan's request type is kept.
    if (!highLevel_)
        requestType_ = ftpOpenAsync;
    requestDone_ = false;
    requestResult_ = 0;
    statusCode_ = 0;
    lastResponse_.clear();
    errorMessage_.clear();
    replyLines_.clear();
    next_ = doneAsync_ = nullptr;
    currentStep_ = stOpen;
    // A server that accepts and never greets must not hold an asynchronous
    // open for ever: it gets the blocking twin's Timeout too.
    if (timeout_ > 0)
        connectTimer_->start(std::chrono::seconds(timeout_));
    else
        connectTimer_->stop();
    const TLife life = alive_.Life();
    SetState(ftpDnsLookup);
    if (life.Dead())
        return;
    const std::string host = connectionType_ == ftpProxy ? proxyServer_ : hostName_;
    // A blank host fails at once with WSAEINVAL and no network use; e.g. "  " trims to empty.
    if (Trim(host).empty()) {
        ConnectFailed(WSAEINVAL);
        FinishRequest(WSAEINVAL);
        return;
    }
    socksError_.clear();
    // Through a proxy the control connection goes to proxyServer_ on the "ftp" service, and the
    // real host is named in USER.
    const std::string port = connectionType_ == ftpProxy ? "ftp" : port_;
    // SOCKS 4A and 5 proxies resolve the server's name themselves: this
    // machine may not even be able to.
    if (connectionType_ == ftpSocks4A || connectionType_ == ftpSocks5) {
        session_.ConnectTo(Trim(host), port, localAddr_);
        return;
    }
    // The other connection types resolve the name on this machine first.
    session_.Lookup(host, port, localAddr_);
}

void TCustomFtpCli::ConnectFailed(int error) {
    // A SOCKS error text is preferred, e.g. "500 SOCKS: <reason> (socket error #N)".
    const std::string reason =
        socksError_.empty() ? WSocketErrorText(error) : "SOCKS: " + socksError_;
    lastResponse_ = "500 " + reason + " (socket error #" + std::to_string(error) + ")";
    statusCode_ = 500;
    requestResult_ = 500;
    if (errorMessage_.empty())
        errorMessage_ = lastResponse_;
}

void TCustomFtpCli::SessionConnectFailed(const TReplySession::ConnectFailure& failure) {
    using Stage = TReplySession::ConnectFailure::Stage;
    // Abort cancels a lookup and ends the request itself.
    if (failure.stage == Stage::Lookup && state_ != ftpDnsLookup)
        return;
    // An exception raised while connecting is reported with its class name and text.
    if (failure.cause) {
        lastResponse_ =
            std::string("500 ") + ExceptionClassName(*failure.cause) + ": " + failure.cause->what();
        statusCode_ = 500;
        requestResult_ = 500;
        if (errorMessage_.empty())
            errorMessage_ = lastResponse_;
        FinishRequest(500);
        return;
    }
    // A failed connect's socket is closed by the session afterwards.
    ConnectFailed(failure.error);
    FinishRequest(failure.error);
}

void TCustomFtpCli::SessionPhase(TReplySession::Phase phase) {
    TWSocket& ctrl = session_.Socket();
    if (phase == TReplySession::Phase::Connecting) {
        // The SOCKS settings are applied before the connect, and the banner is awaited.
        ApplySocks(ctrl);
        SetState(ftpWaitingBanner);
    } else if (phase == TReplySession::Phase::Up) {
        connected_ = true;
        // Each new session starts with asciiType_ cleared.
        asciiType_ = false;
        // The address the session reached: behind a SOCKS proxy the server
        // itself (as named to the proxy), otherwise the peer of the connection.
        controlPeer_ = Socks() ? ctrl.Addr() : ctrl.GetPeerAddr();
    }
}

void TCustomFtpCli::SessionEnded(const TReplySession::End& end) {
    const int error = end.error;
    const TLife life = alive_.Life();
    // OnSessionClosed fires only for a session that had come up.
    if (connected_) {
        connected_ = false;
        if (state_ != ftpAbort)
            SetState(ftpNotConnected);
        if (life.Dead())
            return;
        if (auto h = OnSessionClosed) {
            h(this, error);
            if (life.Dead())
                return;
        }
    }
    // The request was already ended; only the state is settled.
    if (requestDone_) {
        if (state_ != ftpAbort)
            SetState(ftpReady);
        return;
    }
    if (state_ != ftpAbort)
        SetState(ftpInternalReady);
    if (life.Dead())
        return;
    // A close caused by an abort ends the request with 426 unless a code was already set.
    if (state_ == ftpAbort) {
        if (requestResult_ == 0)
            requestResult_ = 426;
        if (errorMessage_.empty())
            errorMessage_ = "426 Operation aborted.";
    } else if (error != 0 || (currentStep_ != stQuit && requestResult_ == 0)) {
        // Only QUIT may end on a close: for anything else the reply that
        // would have told the outcome never came.
        lastResponse_ = ClosedLine(error);
        statusCode_ = 500;
        requestResult_ = 500;
        if (errorMessage_.empty())
            errorMessage_ = lastResponse_;
    }
    // A QUIT that closed cleanly ends here with its result of 0.
    FinishRequest(requestResult_);
}

void TCustomFtpCli::ConnectTimedOut() {
    // Only a lookup or a banner wait can time out; a session past the banner is left alone.
    if (requestDone_ || (state_ != ftpDnsLookup && state_ != ftpWaitingBanner))
        return;
    errorMessage_ = "426 Timeout";
    lastResponse_ = errorMessage_;
    statusCode_ = 426;
    requestResult_ = 426;
    // The abort ends the request with the 426 set here.
    AbortAsync();
}

void TCustomFtpCli::AbortAsync() {
    CallGuard guard(callDepth_);
    const TLife life = alive_.Life();
    // Set first, so the close events from the aborts below take the abort path.
    SetState(ftpAbort);
    if (life.Dead())
        return;
    CloseLocalFile();
    xferActive_ = false;
    StopBandwidth();
    data_.Abort();
    if (life.Dead())
        return;
    session_.Abort();
    if (life.Dead())
        return;
    connected_ = false;
    if (!requestDone_) {
        // A request still waiting for a lookup or a reply ends here.
        if (requestResult_ == 0)
            requestResult_ = 426;
        if (errorMessage_.empty())
            errorMessage_ = "426 Operation aborted.";
        // highLevel_ is cleared so FinishRequest ends the request rather than running the next
        // step.
        highLevel_ = false;
        FinishRequest(requestResult_);
        if (life.Dead())
            return;
    }
    SetState(ftpReady);
}

// ---- blocking twins -------------------------------------------------------------------

bool TCustomFtpCli::Synchronize(void (TCustomFtpCli::*op)()) {
    const TLife life = alive_.Life();
    // Reset, so a refusal reported only through OnError still makes this return false.
    refused_ = false;
    try {
        (this->*op)();
    } catch (...) {
        return false;
    }
    if (life.Dead() || refused_)
        return false;
    // With timeout_ 0 the deadline is never checked and the wait has no limit.
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
    // Done when the object is gone, or the request ended with no plan step left to run.
    auto done = [&] { return life.Dead() || (requestDone_ && !highLevel_); };
    while (!done()) {
        if (QCoreApplication::closingDown())
            break;
        // Waits of at most one second, so closing down and the deadline are checked often; e.g.
        // 400 ms left gives a wait of 400.
        int wait = 1000;
        if (timeout_ > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline_ - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                break;
            wait = int(std::min<long long>(wait, left));
        }
        if (options_ & ftpWaitUsingSleep) {
            std::this_thread::yield();
            PumpMessages();
        } else {
            PumpUntil(done, wait);
        }
    }
    if (life.Dead())
        return false;
    // Success is a result of 0; any error code returns false.
    if (done())
        return requestResult_ == 0;
    // Deadline reached: the abort ends the request, then the message becomes "426 Timeout".
    try {
        AbortAsync();
    } catch (...) {
    }
    if (life.Dead())
        return false;
    errorMessage_ = "426 Timeout";
    statusCode_ = 426;
    return false;
}

} // namespace qordex::ftp
