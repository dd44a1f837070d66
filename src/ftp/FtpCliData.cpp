// The data side of the FTP client: PORT and PASV, downloads into the local
// file (or OnDisplayFile), uploads from it, REST, progress, the bandwidth
// limit and the statistics note.

#include "ftp/FtpCli.h"

#include "ftp/FtpAscii.h"
#include "ftp/FtpText.h"
#include "platform/SocketErrors.h"

#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qordex::ftp {
namespace {

// A private message that PostToSelf queues for this client. It is posted when an upload's command
// has been accepted and its data channel stands, whichever of the two comes second, and when a
// bandwidth pause ends during an upload.
enum : unsigned { WM_FTP_START_SEND = WM_USER + 2 };

// Maps the client's share mode to the share bits of a file-open mode; any mode not listed,
// exclusive included, gives fmShareExclusive.
std::uint16_t ShareFlag(TFtpShareMode mode) {
    switch (mode) {
    case ftpShareCompat:
        return fmShareCompat;
    case ftpShareDenyWrite:
        return fmShareDenyWrite;
    case ftpShareDenyRead:
        return fmShareDenyRead;
    case ftpShareDenyNone:
        return fmShareDenyNone;
    default:
        return fmShareExclusive;
    }
}

// Raised inside the client when a resumed file cannot be positioned.
struct ResumePositionError {};

} // namespace

// Gives a readable class name for error messages. The first cast that matches wins, so an object
// of a class derived from more than one listed type gets the earlier name; anything unlisted
// reports "Exception".
const char* ExceptionClassName(const std::exception& e) {
    if (dynamic_cast<const ESocketException*>(&e))
        return "ESocketException";
    if (dynamic_cast<const FtpException*>(&e))
        return "FtpException";
    if (dynamic_cast<const EFCreateError*>(&e))
        return "EFCreateError";
    if (dynamic_cast<const EFOpenError*>(&e))
        return "EFOpenError";
    if (dynamic_cast<const EReadError*>(&e))
        return "EReadError";
    if (dynamic_cast<const EWriteError*>(&e))
        return "EWriteError";
    if (dynamic_cast<const EStreamError*>(&e))
        return "EStreamError";
    return "Exception";
}

// ---- the port step -------------------------------------------------------------

void TCustomFtpCli::ResetDataSocket() {
    // Brings the data socket back to its defaults before each PORT or PASV: no active transfer, no
    // bandwidth pause, any open connection aborted. Port "0" lets the system choose a free port
    // when the socket listens.
    xferActive_ = false;
    StopBandwidth();
    if (data_.State() != wsClosed)
        data_.Abort();
    data_.SetProto("tcp");
    data_.SetAddr("0.0.0.0");
    data_.SetPort("0");
    data_.SetComponentOptions(0);
}

void TCustomFtpCli::DoPort() {
    if (!MayStartCommand())
        return;
    // ResetDataSocket can abort a socket and so run event handlers that may destroy the client; an
    // expired weak pointer means no member may be touched any more.
    const std::weak_ptr<char> life = alive_;
    ResetDataSocket();
    if (life.expired())
        return;
    // In passive mode only PASV is sent and the data connection is made later, in ConnectPassive;
    // active mode replaces the command with PORT after a successful listen.
    std::string cmd = "PASV";
    if (!Passive()) {
        TSockAddrIn local{};
        int len = sizeof local;
        // A nonzero result means the control socket has no local address, that is, it is not
        // connected.
        if (ctrl_.GetLocalSockAddr(local, len) != 0) {
            RefuseCall("FTP component not connected");
            return;
        }
        // The data connection is awaited on the address the server already
        // reaches us on, and announced as such.
        data_.SetAddr(WSocket_inet_ntoa(local.sin_addr.s_addr));
        data_.SetLingerOnOff(wsLingerOn);
        data_.SetLingerTimeout(10);
        std::uint16_t port = 0;
        // A range of 0 to 0 means no range: the system picks the port.
        if (dataPortRangeStart_ != 0 || dataPortRangeEnd_ != 0) {
            if (dataPortRangeEnd_ < dataPortRangeStart_) {
                RefuseCall("DataPortRangeEnd must be greater than DataPortRangeStart");
                return;
            }
            // Starting from nextDataPort_ spreads successive transfers over the range. Example:
            // range 5000–5002, nextDataPort_ 5002: tries 5002, if busy wraps to 5000, then 5001,
            // and on coming back to 5002 gives up.
            const std::uint32_t first =
                nextDataPort_ >= dataPortRangeStart_ && nextDataPort_ <= dataPortRangeEnd_
                    ? nextDataPort_
                    : dataPortRangeStart_;
            std::uint32_t p = first;
            for (;;) {
                data_.SetPort(std::to_string(p));
                try {
                    data_.Listen();
                    break;
                } catch (const ESocketException& e) {
                    // Only "address in use" moves on to the next port; any other bind failure ends
                    // the call at once.
                    if (e.ErrorCode() != WSAEADDRINUSE) {
                        RefuseCall("Data connection winsock.bind failed, error #" +
                                   std::to_string(e.ErrorCode()));
                        return;
                    }
                }
                p = p >= dataPortRangeEnd_ ? dataPortRangeStart_ : p + 1;
                if (p == first) {
                    RefuseCall("All ports in DataPortRange are in use");
                    return;
                }
            }
            port = std::uint16_t(p);
            // The next PORT starts just after the port used, wrapping past the end: 5002 used in
            // 5000–5002 gives 5000.
            nextDataPort_ = p + 1 > dataPortRangeEnd_ ? dataPortRangeStart_ : p + 1;
        } else {
            try {
                data_.Listen();
            } catch (const ESocketException& e) {
                RefuseCall("Data connection winsock.bind failed, error #" +
                           std::to_string(e.ErrorCode()));
                return;
            }
            // GetBoundPort returns the system-chosen port as text.
            port = std::uint16_t(std::stoi(data_.GetBoundPort()));
        }
        cmd = FormatPortCommand(local.sin_addr.s_addr, port);
    }
    // The byte count restarts for each new data connection.
    byteCount_ = 0;
    // Replies 200 (PORT) and 227 (PASV) are accepted; the PASV reply is parsed later in
    // ConnectPassive.
    RunCommand(cmd, {200, 227}, ftpPortAsync, stPort);
}

void TCustomFtpCli::DoRest() {
    // For downloads, unless ftpNoAutoResumeAt is set, the offset is the size of the existing local
    // file, or 0 if stat fails. Example: a 4096-byte local file gives "REST 4096". Uploads keep
    // the offset the caller set.
    if (requestType_ != ftpRestPutAsync && requestType_ != ftpRestartPutAsync &&
        !(options_ & ftpNoAutoResumeAt)) {
        struct stat st {};
        resumeAt_ = ::stat(localFileName_.c_str(), &st) == 0 ? std::int64_t(st.st_size) : 0;
    }
    if (resumeAt_ > 0) {
        RunCommand("REST " + std::to_string(resumeAt_), {}, ftpRestAsync, stRest);
        return;
    }
    // With nothing to skip no REST is sent, but the step is still recorded as stRest and finished
    // with code 0, so a following step sees the step done.
    if (!AllowsStart()) {
        RefuseCall("FTP component not ready");
        return;
    }
    // Nothing to skip: the step succeeds without a command.
    if (!highLevel_)
        requestType_ = ftpRestAsync;
    requestDone_ = false;
    requestResult_ = 0;
    currentStep_ = stRest;
    FinishRequest(0);
}

// Opens the passive data connection. The address in the 227 reply is only compared and reported;
// the connection always goes to controlPeer_, at the port from the reply. On failure the request
// ends with the given code and false is returned.
bool TCustomFtpCli::ConnectPassive(int code) {
    const std::optional<PasvAddress> a = ParsePasvReply(pasvReply_);
    if (!a) {
        FailTransfer(code, std::to_string(code) + " Invalid reply to PASV: " + pasvReply_, true);
        return false;
    }
    const std::string named = std::to_string(a->host[0]) + "." + std::to_string(a->host[1]) + "." +
                              std::to_string(a->host[2]) + "." + std::to_string(a->host[3]);
    // The data connection goes where the control connection went: a 227
    // naming another host would let the server aim us anywhere.
    if (named != controlPeer_ && named != "0.0.0.0")
        Display("! Passive address " + named + " ignored, using " + controlPeer_);
    try {
        data_.SetAddr(controlPeer_);
        data_.SetPort(std::to_string(a->port));
        data_.SetLocalAddr(localAddr_);
        data_.SetLingerOnOff(wsLingerOff);
        data_.SetComponentOptions(wsoNoReceiveLoop);
        // SOCKS settings are applied again before each connect.
        ApplySocks(data_);
        data_.Connect();
    } catch (const std::exception& e) {
        FailTransfer(code, std::to_string(code) + " " + ExceptionClassName(e) + ": " + e.what(),
                     true);
        return false;
    }
    return true;
}

// Ends the current request with an error. The first error text is kept in errorMessage_; later
// failures only replace lastResponse_. The local file is always closed, the data socket only when
// closeData is set.
void TCustomFtpCli::FailTransfer(int code, const std::string& line, bool closeData) {
    lastResponse_ = line;
    statusCode_ = code;
    if (errorMessage_.empty())
        errorMessage_ = line;
    xferActive_ = false;
    CloseLocalFile();
    if (closeData && data_.State() != wsClosed)
        data_.Close();
    requestDone_ = false;
    FinishRequest(code);
}

// ---- local files -------------------------------------------------------------------

void TCustomFtpCli::CloseLocalFile() {
    // Does nothing without a stream; a failed close is swallowed here.
    if (!stream_)
        return;
    try {
        stream_->Close();
    } catch (...) {
        // Only the end of a download reports a failed close (CheckTransferDone).
    }
    stream_.reset();
}

// Opens the download target. A resumed download opens the existing file read/write and moves to
// resumeAt_; an offset past the end, or a seek landing elsewhere, throws ResumePositionError.
// Example: a 1000-byte file with resumeAt_ 1500 throws.
void TCustomFtpCli::OpenLocalFileForReceive() {
    CloseLocalFile();
    const std::uint16_t share = ShareFlag(ShareMode());
    if (resumeAt_ > 0) {
        // Read and write: a partial block is completed from the file, never
        // written back with bytes that were neither there nor received.
        stream_ = std::make_unique<TBufferedFileStream>(localFileName_, fmOpenReadWrite | share,
                                                        kFtpFileBuffer);
        if (resumeAt_ > stream_->Size() || stream_->Seek(resumeAt_, soBeginning) != resumeAt_)
            throw ResumePositionError{};
        return;
    }
    // fmCreate carries no share bits, so for any share mode other than compat the new file is
    // closed and opened again with them.
    stream_ = std::make_unique<TBufferedFileStream>(localFileName_, fmCreate, kFtpFileBuffer);
    if (share != fmShareCompat) {
        stream_->Close();
        stream_.reset();
        stream_ = std::make_unique<TBufferedFileStream>(localFileName_, fmOpenReadWrite | share,
                                                        kFtpFileBuffer);
    }
}

// Opens the upload source read-only with the chosen share bits; a resumed upload starts reading at
// resumeAt_, with the same bounds check as a download.
void TCustomFtpCli::OpenLocalFileForSend() {
    CloseLocalFile();
    stream_ = std::make_unique<TBufferedFileStream>(
        localFileName_, fmOpenRead | ShareFlag(ShareMode()), kFtpFileBuffer);
    if (resumeAt_ > 0 &&
        (resumeAt_ > stream_->Size() || stream_->Seek(resumeAt_, soBeginning) != resumeAt_))
        throw ResumePositionError{};
}

// ---- receiving ------------------------------------------------------------------------

void TCustomFtpCli::ResetTransfer(bool receiving) {
    // Clears every per-transfer flag; it must run before xferActive_ is set, since the data socket
    // handlers read these flags.
    requestDone_ = false;
    requestResult_ = 0;
    receiving_ = receiving;
    controlDone_ = dataDone_ = false;
    commandAccepted_ = channelOpen_ = sendStarted_ = eofSent_ = false;
    transferError_ = 0;
    localError_ = 0;
    localErrorText_.clear();
    aborted_ = false;
    byteCount_ = 0;
    startTime_ = NowMs();
    crPending_ = lastWasCr_ = false;
    fileDeferred_ = dataHeld_ = false;
}

// Starts a download for RETR, LIST or NLST; any other word is treated as MLSD. The local file name
// may be empty only when lines go to OnDisplayFile.
void TCustomFtpCli::DoReceive(const char* word) {
    if (!connected_) {
        RefuseCall(std::string(word) + ": not connected");
        return;
    }
    if (localFileName_.empty() && !displayFileFlag_) {
        RefuseCall("LocalFileName empty");
        return;
    }
    if (!AllowsStart()) {
        RefuseCall("FTP component not ready");
        return;
    }
    if (!CheckField("HostFileName", hostFileName_))
        return;
    command_ = word;
    // RETR keeps resumeAt_ only straight after a REST step answered 350 in a high-level sequence;
    // otherwise it starts from byte 0. Other words leave resumeAt_ as it is.
    if (command_ == "RETR" &&
        !(prevStep_ == stRest && prevStepCode_ == 350 && resumeAt_ >= 0 && highLevel_))
        resumeAt_ = 0;
    // A high-level request keeps its own request type; only direct calls take the type from the
    // word.
    if (!highLevel_)
        requestType_ = command_ == "RETR"   ? ftpGetAsync
                       : command_ == "LIST" ? ftpDirAsync
                       : command_ == "NLST" ? ftpLsAsync
                                            : ftpMlsdAsync;
    ResetTransfer(true);
    xferActive_ = true;
    // In active mode the server may have connected before the transfer began; DataSessionAvailable
    // then skipped ChannelOpened, so it is done here.
    if (!Passive() && data_.State() == wsConnected)
        ChannelOpened(); // accepted already, right after PORT
    // A new download truncates its file only once the server has accepted
    // the transfer: a refusal leaves the user's file as it was.  A resumed
    // one opens it now, without changing it, so that a bad offset is told
    // before anything is asked.
    fileDeferred_ = !displayFileFlag_ && resumeAt_ <= 0;
    if (!displayFileFlag_ && !fileDeferred_) {
        try {
            OpenLocalFileForReceive();
        } catch (const ResumePositionError&) {
            FailTransfer(550, "Unable to set resume position in local file", true);
            return;
        } catch (const std::exception& e) {
            FailTransfer(550, "Unable to open local file " + localFileName_ + ": " + e.what(),
                         true);
            return;
        }
    }
    // In passive mode the data connection is started before the command; on failure ConnectPassive
    // has already ended the request.
    if (Passive() && !ConnectPassive(550))
        return;
    const int step = command_ == "RETR"   ? stGet
                     : command_ == "LIST" ? stDir
                     : command_ == "NLST" ? stLs
                                          : stMlsd;
    std::string cmd = command_;
    if (!hostFileName_.empty())
        cmd += " " + hostFileName_;
    // ReceiveFirstReply handles the server's first answer to the command.
    SendCommand(cmd, {}, requestType_, step, nullptr, &TCustomFtpCli::ReceiveFirstReply);
}

void TCustomFtpCli::ReceiveFirstReply() {
    const int code = statusCode_;
    // A preliminary reply (125 or 150–159) means data will follow: the final reply goes to
    // ReceiveFinalReply, and the deferred file is opened now.
    if (code == 125 || (code >= 150 && code <= 159)) {
        next_ = &TCustomFtpCli::ReceiveFinalReply;
        OpenDeferredFile();
        return;
    }
    if (code == 226 || code == 250) {
        // The preliminary reply was left out; this one is final.
        const std::weak_ptr<char> life = alive_;
        OpenDeferredFile();
        // Opening the file may abort the data socket and run handlers, so both the client's life
        // and the transfer are checked before going on.
        if (life.expired() || !xferActive_)
            return;
        ReceiveFinalReply();
        return;
    }
    // Any other code is a refusal: nothing was transferred.
    TransferRefused(code, nullptr);
}

// Returns true when no file was waiting or it opened. On failure the error is stored in
// localError_, to replace the server's final code, the data socket is reset, and false is
// returned.
bool TCustomFtpCli::OpenDeferredFile() {
    if (!fileDeferred_)
        return true;
    fileDeferred_ = false;
    try {
        OpenLocalFileForReceive();
    } catch (const std::exception& e) {
        stream_.reset();
        localError_ = 550;
        localErrorText_ = "Unable to open local file " + localFileName_ + ": " + e.what();
        // A reset tells the server to stop; its final reply ends the request.
        dataHeld_ = false;
        if (data_.State() != wsClosed)
            data_.Abort();
        return false;
    }
    if (dataDone_) {
        // The data ended before the reply was read (an empty file).
        try {
            stream_->Close();
        } catch (const std::exception& e) {
            localError_ = 550;
            localErrorText_ = std::string("550 Error writing local file: ") + e.what();
        }
        stream_.reset();
        return true;
    }
    // Data paused while the file was closed is released, unless a bandwidth pause still holds it;
    // BandwidthResume then resumes it, as dataHeld_ is now false.
    if (dataHeld_) {
        dataHeld_ = false;
        if (!bandwidthPaused_)
            data_.Resume();
    }
    return true;
}

// Ends a transfer the server refused. A note marks a failure at the final reply; without one the
// refusal came first and the resume offset is cleared. A local error, if any, replaces the
// server's code and text.
void TCustomFtpCli::TransferRefused(int code, const char* note) {
    errorMessage_ = lastResponse_;
    xferActive_ = false;
    CloseLocalFile();
    if (data_.State() != wsClosed)
        data_.Close();
    if (note) {
        const std::weak_ptr<char> life = alive_;
        Display(note);
        if (life.expired())
            return;
    } else {
        resumeAt_ = 0; // refused at once: nothing was transferred
    }
    if (localError_ != 0) {
        code = localError_;
        errorMessage_ = localErrorText_;
    }
    FinishRequest(code);
}

void TCustomFtpCli::ReceiveFinalReply() {
    const int code = statusCode_;
    // Codes 125, 226 and 250 count as success here. The control side is then done, and the request
    // ends only once the data side has closed too.
    if (code == 125 || code == 226 || code == 250) {
        controlDone_ = true;
        CheckTransferDone();
        return;
    }
    TransferRefused(code, "! RETR/LIST/NLST Failed");
}

// The start time restarts when the data channel opens, so the rate in the statistics covers data
// time only.
void TCustomFtpCli::ChannelOpened() {
    data_.SetComponentOptions(wsoNoReceiveLoop);
    StartBandwidth();
    startTime_ = NowMs();
}

void TCustomFtpCli::DataSessionAvailable(std::uint16_t error) {
    // Only a listening socket accepts; accept errors and invalid handles are ignored, leaving the
    // socket listening.
    if (error != 0 || data_.State() != wsListening)
        return;
    TSocket h = INVALID_SOCKET;
    try {
        h = data_.Accept();
    } catch (const std::exception&) {
        return;
    }
    if (h == INVALID_SOCKET)
        return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const std::string from = ::getpeername(h, reinterpret_cast<sockaddr*>(&peer), &len) == 0
                                 ? WSocket_inet_ntoa(peer.sin_addr.s_addr)
                                 : std::string("?");
    // Only the server we talk to may deliver the data (RFC 2577, 5).
    if (from != controlPeer_) {
        ::close(h);
        Display("! Data connection from " + from + " refused");
        return;
    }
    const std::weak_ptr<char> life = alive_;
    data_.SetLingerOnOff(wsLingerOff);
    data_.SetLingerTimeout(10);
    data_.Dup(h);
    // Some servers connect as soon as PORT is answered, before the transfer
    // command: the transfer takes the connection over when it starts.
    if (life.expired() || !xferActive_)
        return;
    ChannelOpened();
    // For an upload, the channel being open is one of two conditions for sending; if the command
    // was accepted already, sending starts now. sendStarted_ keeps this path and SendFirstReply
    // from both posting.
    if (!receiving_) {
        channelOpen_ = true;
        if (commandAccepted_ && !sendStarted_) {
            sendStarted_ = true;
            PostToSelf(WM_FTP_START_SEND);
        }
    }
}

// Result of the passive connect. A download already sent its command, so nothing more is needed;
// an upload sends STOR or APPE only now.
void TCustomFtpCli::DataSessionConnected(std::uint16_t error) {
    if (!xferActive_)
        return;
    if (error != 0) {
        FailTransfer(550, "Unable to establish data connection, error #" + std::to_string(error),
                     true);
        return;
    }
    ChannelOpened();
    if (receiving_)
        return;
    channelOpen_ = true;
    std::string cmd = command_ + " " + hostFileName_;
    SendCommand(cmd, {}, requestType_, command_ == "STOR" ? stPut : stAppend, nullptr,
                &TCustomFtpCli::SendFirstReply);
}

bool TCustomFtpCli::Progress() {
    // Each call pushes the deadline timeout_ seconds ahead, so a transfer that keeps moving never
    // times out.
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
    bool abort = false;
    if (auto h = OnProgress) {
        const std::weak_ptr<char> life = alive_;
        // The position given is within the whole file: resumed at 4096 with 1000 bytes received
        // reports 5096.
        h(this, byteCount_ + resumeAt_, abort);
        if (life.expired() || !xferActive_)
            return false;
    }
    // Returning false tells the caller to stop its read or send for now.
    if (!abort)
        return true;
    Display("! Abort requested");
    aborted_ = true;
    // A download closes the data channel and lets the server's final reply end the request, where
    // aborted_ turns the result into 426. An upload records 426 itself and resets the channel.
    if (receiving_) {
        data_.Close();
    } else if (localError_ == 0) {
        localError_ = 426;
        localErrorText_ = "426 Transfer aborted by the application";
        CloseLocalFile();
        data_.Abort();
    }
    return false;
}

// Splits a received block into lines at CR and LF, skipping empty ones, and hands each to
// OnDisplayFile. No text is kept between calls, so a line spanning two blocks arrives in two
// parts.
void TCustomFtpCli::DeliverDisplayFile(const char* data, std::size_t len) {
    const std::weak_ptr<char> life = alive_;
    std::size_t i = 0;
    while (i < len) {
        while (i < len && (data[i] == '\r' || data[i] == '\n'))
            ++i;
        if (i >= len)
            break;
        std::size_t j = i;
        while (j < len && data[j] != '\r' && data[j] != '\n')
            ++j;
        std::string line(data + i, j - i);
        if (auto h = OnDisplayFile) {
            h(this, line);
            if (life.expired() || !xferActive_)
                return;
        }
        i = j;
    }
}

// Reads downloaded data, writes it to the local file or to OnDisplayFile, and stops at a
// would-block, a short read, a bandwidth pause, an abort or after kFtpReadRound bytes in one call.
void TCustomFtpCli::DataAvailable(std::uint16_t /*error*/) {
    if (!xferActive_ || !receiving_) {
        // Bytes nobody waits for are taken away, so the peer is not stalled.
        data_.Receive(dataBuffer_.data(), kFtpDataBlock);
        return;
    }
    if (fileDeferred_) {
        // The bytes wait in the system until the server's preliminary reply
        // says the transfer goes ahead and the file is open.
        if (!dataHeld_) {
            dataHeld_ = true;
            data_.Pause();
        }
        return;
    }
    const std::weak_ptr<char> life = alive_;
    std::int64_t round = 0;
    // Read until the socket would block, a block at a time with progress
    // before each, and leave the loop to others after a large round.
    while (round < kFtpReadRound) {
        if (!Progress())
            return;
        // A grant of 0 means the bandwidth budget is spent; the socket has been paused and
        // BandwidthResume restarts it.
        const int want = int(BandwidthGrant(kFtpDataBlock));
        if (want == 0)
            return;
        const int n = data_.Receive(dataBuffer_.data(), want);
        if (n > 0) {
            byteCount_ += n;
            round += n;
            if (displayFileFlag_) {
                DeliverDisplayFile(dataBuffer_.data(), std::size_t(n));
                if (life.expired() || !xferActive_)
                    return;
            } else if (stream_ && localError_ == 0) {
                try {
                    if (asciiType_) {
                        // TYPE A: CR LF on the wire, LF on disk (RFC 959, 3.1.1.1).
                        wire_.clear();
                        // crPending_ carries a CR that ends one block into the next, so a CR LF
                        // split across two blocks still becomes one LF.
                        AsciiFromWire(std::string_view(dataBuffer_.data(), std::size_t(n)),
                                      crPending_, wire_);
                        stream_->Write(wire_.data(), std::int64_t(wire_.size()));
                    } else {
                        stream_->Write(dataBuffer_.data(), n);
                    }
                } catch (const std::exception& e) {
                    localError_ = 550;
                    localErrorText_ = std::string("550 Error writing local file: ") + e.what();
                    Display("! Error writing local file");
                    if (life.expired())
                        return;
                    // Reset: the server stops sending and learns the copy failed.
                    data_.Abort();
                    return;
                }
            }
            CountBandwidth(n);
            // A read shorter than asked means the socket is empty for now; reading resumes on the
            // next data event.
            if (bandwidthPaused_ || n < want)
                return;
            continue;
        }
        // A read of 0 ends the call as well; the close itself arrives through DataSessionClosed.
        if (n < 0) {
            const int err = data_.LastError();
            if (err != WSAEWOULDBLOCK && data_.State() == wsConnected) {
                Display("! Data: Receive error " + std::to_string(err));
                if (life.expired())
                    return;
                data_.Abort();
            }
        }
        return;
    }
}

// End of the data channel. Any CR still pending is flushed and the file is closed, so a write
// error shows here. The socket's error code becomes the result unless a local error or an abort
// replaces it.
void TCustomFtpCli::DataSessionClosed(std::uint16_t error) {
    if (!xferActive_)
        return;
    StopBandwidth();
    if (receiving_ && stream_) {
        // The last block reaches the disk here: a full disk shows now.
        try {
            if (asciiType_ && crPending_ && localError_ == 0) {
                wire_.clear();
                AsciiFromWireEnd(crPending_, wire_);
                stream_->Write(wire_.data(), std::int64_t(wire_.size()));
            }
            stream_->Close();
        } catch (const std::exception& e) {
            if (localError_ == 0) {
                localError_ = 550;
                localErrorText_ = std::string("550 Error writing local file: ") + e.what();
            }
        }
        stream_.reset();
    } else {
        CloseLocalFile();
    }
    dataDone_ = true;
    transferError_ = error;
    CheckTransferDone();
}

// Both the final reply and the channel close must have arrived; whichever comes second ends the
// request. The result order is local error first, then abort (426), then the close error, where 0
// means success.
void TCustomFtpCli::CheckTransferDone() {
    if (!controlDone_ || !dataDone_)
        return;
    xferActive_ = false;
    const std::weak_ptr<char> life = alive_;
    Display("! " + TransferStatistics(byteCount_, NowMs() - startTime_, receiving_));
    if (life.expired())
        return;
    resumeAt_ = 0;
    int code = transferError_;
    if (localError_ != 0) {
        code = localError_;
        errorMessage_ = localErrorText_;
    } else if (aborted_) {
        // The server may have sent everything before the channel was cut;
        // the application still asked for the transfer to stop.
        code = 426;
        errorMessage_ = "426 Transfer aborted by the application";
    }
    FinishRequest(code);
}

// ---- sending ------------------------------------------------------------------------

void TCustomFtpCli::DoSend(const char* word) {
    if (!connected_) {
        RefuseCall(std::string(word) + ": not connected");
        return;
    }
    if (localFileName_.empty()) {
        RefuseCall("LocalFileName empty");
        return;
    }
    if (!AllowsStart()) {
        RefuseCall("FTP component not ready");
        return;
    }
    if (!CheckField("HostFileName", hostFileName_))
        return;
    command_ = word;
    if (!highLevel_)
        requestType_ = command_ == "STOR" ? ftpPutAsync : ftpAppendAsync;
    ResetTransfer(false);
    const std::weak_ptr<char> life = alive_;
    bool cancel = false;
    if (auto h = OnReadyToTransmit) {
        h(this, cancel);
        if (life.expired())
            return;
    }
    if (cancel) {
        errorMessage_ = "426 Transmit cancelled by application";
        statusCode_ = 426;
        Display("! " + errorMessage_);
        if (life.expired())
            return;
        FailTransfer(426, errorMessage_, true);
        return;
    }
    xferActive_ = true;
    // As with downloads, an early active-mode connection is taken over here and counts as an open
    // channel.
    if (!Passive() && data_.State() == wsConnected) {
        ChannelOpened(); // accepted already, right after PORT
        channelOpen_ = true;
    }
    try {
        OpenLocalFileForSend();
    } catch (const ResumePositionError&) {
        FailTransfer(550, "Unable to set resume position in local file", true);
        return;
    } catch (const std::exception& e) {
        // Failing to open the source ends the request with 426, while a bad resume offset ends it
        // with 550.
        FailTransfer(426, "Unable to open local file " + localFileName_ + ": " + e.what(), true);
        return;
    }
    // The size shown is what remains after the resume offset.
    Display("! Upload Size " + std::to_string(stream_->Size() - stream_->Position()));
    if (life.expired())
        return;
    // In passive mode the command waits for DataSessionConnected; in active mode it is sent at
    // once and the server connects to our listening port.
    if (Passive()) {
        // The command follows once the data connection stands.
        if (ConnectPassive(426))
            SetState(ftpWaitingResponse);
        return;
    }
    SendCommand(command_ + " " + hostFileName_, {}, requestType_,
                command_ == "STOR" ? stPut : stAppend, nullptr, &TCustomFtpCli::SendFirstReply);
}

// Only 150 and 125 accept an upload. The first sending begins once the channel is open too,
// through the posted message.
void TCustomFtpCli::SendFirstReply() {
    const int code = statusCode_;
    if (code == 150 || code == 125) {
        commandAccepted_ = true;
        next_ = &TCustomFtpCli::SendFinalReply;
        if (channelOpen_ && !sendStarted_) {
            sendStarted_ = true;
            PostToSelf(WM_FTP_START_SEND);
        }
        return;
    }
    TransferRefused(code, nullptr);
}

void TCustomFtpCli::SendFinalReply() {
    const int code = statusCode_;
    // Success needs 226 or 250; like a download, it ends only once the data channel has closed as
    // well.
    if (code == 226 || code == 250) {
        controlDone_ = true;
        CheckTransferDone();
        return;
    }
    TransferRefused(code, "! STOR Failed");
}

// Each completed send makes way for the next block; a send error breaks the upload.
void TCustomFtpCli::DataSent(std::uint16_t error) {
    if (!xferActive_ || receiving_)
        return;
    if (error != 0) {
        BreakUpload("! Error #" + std::to_string(error) + " sending data");
        return;
    }
    SendNextBlock();
}

// Ends an upload early. The note, minus a leading "! ", becomes the error unless one is already
// set. Example: "! Error #5 sending data" gives "426 Error #5 sending data".
void TCustomFtpCli::BreakUpload(const std::string& note) {
    const std::weak_ptr<char> life = alive_;
    Display(note);
    if (life.expired())
        return;
    if (localError_ == 0) {
        localError_ = 426;
        localErrorText_ = "426 " + note.substr(note.rfind("! ", 0) == 0 ? 2 : 0);
    }
    CloseLocalFile();
    // A reset, not an end of stream: the server must not keep a cut file
    // as if it were complete.
    data_.Abort();
}

void TCustomFtpCli::SendNextBlock() {
    // Sends nothing unless an upload is active, its command was accepted, its channel is open, the
    // end is not yet sent and no local error is set.
    if (!xferActive_ || receiving_ || !commandAccepted_ || !channelOpen_ || eofSent_ ||
        localError_ != 0)
        return;
    sendStarted_ = true;
    // One block at a time beyond what the system holds: the next one is
    // read when the last has left the send buffer.
    if (!data_.AllSent() || bandwidthPaused_)
        return;
    if (!Progress())
        return;
    const std::int64_t want = BandwidthGrant(kFtpDataBlock);
    if (want == 0)
        return;
    std::int64_t n = 0;
    try {
        // Without a stream the read counts as 0, which ends the upload below.
        n = stream_ ? stream_->Read(dataBuffer_.data(), want) : 0;
    } catch (const std::exception& e) {
        BreakUpload(std::string("! Error reading file ") + ExceptionClassName(e) + ": " + e.what());
        return;
    }
    if (n > 0) {
        byteCount_ += n;
        const std::weak_ptr<char> life = alive_;
        // TYPE A conversion; lastWasCr_ carries the last byte's state between blocks. byteCount_
        // counts file bytes, not the converted bytes on the wire.
        if (asciiType_) {
            wire_.clear();
            AsciiToWire(std::string_view(dataBuffer_.data(), std::size_t(n)), lastWasCr_, wire_);
            data_.Send(wire_.data(), int(wire_.size()));
        } else {
            data_.Send(dataBuffer_.data(), int(n));
        }
        if (life.expired() || !xferActive_)
            return;
        CountBandwidth(n);
        return;
    }
    // Everything was handed to the system: end the stream; the server
    // closes the channel once it has all of it.
    CloseLocalFile();
    eofSent_ = true;
    // SHUT_WR sends the end of the stream while the socket still receives, so the server's close
    // can be seen.
    data_.Shutdown(SHUT_WR);
}

// ---- bandwidth --------------------------------------------------------------------------

void TCustomFtpCli::StartBandwidth() {
    // Without ftpBandwidthControl the limiter is stopped at the start of each channel.
    bandwidthPaused_ = false;
    if (!(options_ & ftpBandwidthControl)) {
        bandwidth_.Stop();
        return;
    }
    bandwidth_.Start(bandwidthLimit_, bandwidthSampling_);
}

void TCustomFtpCli::StopBandwidth() {
    bandwidth_.Stop();
    bandwidthPaused_ = false;
}

// Returns the bytes granted for this round. On 0 the data socket is paused, once per pause, and
// the limiter is told to wait.
std::int64_t TCustomFtpCli::BandwidthGrant(std::int64_t want) {
    const std::int64_t n = bandwidth_.Grant(want);
    if (n > 0)
        return n;
    if (!bandwidthPaused_) {
        bandwidthPaused_ = true;
        data_.Pause();
    }
    bandwidth_.Wait();
    return 0;
}

void TCustomFtpCli::CountBandwidth(std::int64_t n) {
    bandwidth_.Count(n);
}

// Ends a bandwidth pause. Data held for a deferred file stays paused until OpenDeferredFile
// releases it; an upload posts the start-send message to pick up sending.
void TCustomFtpCli::BandwidthResume() {
    if (!bandwidthPaused_)
        return;
    bandwidthPaused_ = false;
    if (!dataHeld_) // else the local file's opening resumes it
        data_.Resume();
    if (!receiving_ && xferActive_)
        PostToSelf(WM_FTP_START_SEND);
}

// True for SOCKS 4, 4A and 5.
bool TCustomFtpCli::Socks() const {
    return connectionType_ == ftpSocks4 || connectionType_ == ftpSocks4A ||
           connectionType_ == ftpSocks5;
}

void TCustomFtpCli::ApplySocks(TWSocket& socket) {
    // Every close empties the socket's SOCKS settings: they are handed
    // over before each connect.
    if (!Socks()) {
        socket.SetSocksAuthentication(socksNoAuthentication);
        return;
    }
    socket.SetSocksServer(socksServer_);
    socket.SetSocksPort(socksPort_);
    // Any SOCKS type other than 4 and 4A is taken as level 5.
    socket.SetSocksLevel(connectionType_ == ftpSocks4    ? "4"
                         : connectionType_ == ftpSocks4A ? "4A"
                                                         : "5");
    socket.SetSocksUsercode(socksUserCode_);
    socket.SetSocksPassword(socksPassword_);
    // Offering user name and password alone to a proxy that wants no
    // authentication gets refused: they are offered only when there are some.
    socket.SetSocksAuthentication(socksUserCode_.empty() ? socksNoAuthentication
                                                         : socksAuthenticateUsercode);
}

} // namespace qordex::ftp
