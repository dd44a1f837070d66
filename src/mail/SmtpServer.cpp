#include "mail/SmtpServer.h"

#include "base/Text.h"
#include "mail/SmtpServerText.h"

#include <QTimer>
#include <algorithm>

namespace qordex::mail {

TSmtpClient::TSmtpClient() : reader_(kMaxSmtpServerLine) {}

TSmtpServer::TSmtpServer() {
    server_.SetClientClass<TSmtpClient>();
    server_.OnClientConnect = [this](TCustomWSocket*, TWSocketClient* c, std::uint16_t error) {
        ClientConnect(c, error);
    };
    server_.OnClientDisconnect = [this](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
        ClientDisconnect(c);
    };
    // A failure of the listening socket never stops it.
    server_.OnBgException = [](TCustomWSocket*, const std::exception&, bool& canClose) {
        canClose = false;
    };
}

TSmtpServer::~TSmtpServer() {
    // The clients go with the socket server and raise nothing more.
    OnClientDisconnect = nullptr;
    server_.OnClientDisconnect = nullptr;
}

void TSmtpServer::SetTimeout(int seconds) {
    timeout_ = seconds;
    if (sweep_)
        StartSweep();
}

void TSmtpServer::StartSweep() {
    if (timeout_ <= 0) {
        if (sweep_)
            sweep_->stop();
        return;
    }
    if (!sweep_) {
        sweep_ = std::make_unique<QTimer>();
        QObject::connect(sweep_.get(), &QTimer::timeout, [this] { Sweep(); });
    }
    // A few looks per timeout: a client is closed at most a quarter late.
    sweep_->setInterval(std::clamp(timeout_ * 250, 250, 5000));
    sweep_->start();
}

void TSmtpServer::Sweep() {
    const auto now = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(timeout_);
    std::vector<TSmtpClient*> late;
    for (int i = 0; i < server_.ClientCount(); ++i) {
        auto* c = dynamic_cast<TSmtpClient*>(server_.Client(i));
        if (c && now - c->lastHeard_ >= limit)
            late.push_back(c);
    }
    const std::weak_ptr<char> alive = alive_;
    for (TSmtpClient* c : late) {
        if (alive.expired())
            return;
        if (!server_.IsClient(c))
            continue;
        if (c->timedOut_ || c->refused_ || c->State() != wsConnected) {
            // Its goodbye could not leave (a peer that reads nothing).
            c->Abort();
            continue;
        }
        c->timedOut_ = true;
        c->lastHeard_ = now; // the close gets one more period
        // A message under way is lost with the connection: it is no longer
        // handed on, and the owner drops what it had.
        c->state_ = TSmtpClient::smtpFinished;
        c->block_.clear();
        c->messageFailed_ = true;
        if (OnTimeout)
            OnTimeout(this, c);
        if (alive.expired())
            return;
        if (!server_.IsClient(c))
            continue;
        // RFC 5321, 3.8: the server closes with 421.
        Reply(c, "421 4.4.2 Idle for " + std::to_string(timeout_) +
                     " s, closing transmission channel");
        c->CloseLater();
    }
}

void TSmtpServer::ClearEnvelope(TSmtpClient* client) {
    client->haveMail_ = false;
    client->envelopeFrom_.clear();
    client->envelopeTo_.clear();
}

bool TSmtpServer::Active() const {
    return server_.State() == wsListening;
}

void TSmtpServer::SetActive(bool v) {
    if (v == Active())
        return;
    if (!v) {
        server_.Close();
        return;
    }
    server_.SetProto("tcp");
    server_.SetAddr(srvAddr_);
    server_.SetLocalAddr(srvAddr_);
    server_.SetPort(srvPort_);
    server_.SetLocalPort(srvPort_);
    // Clients wait for the greeting, so a connection dropped from a full
    // accept queue would hang until its own timeout: keep a long queue.
    server_.SetListenBacklog(TWSocketServer::kDefaultListenBacklog);
    server_.SetBanner(helloMessage_.empty() ? std::string("220  SMTP Server Ready.")
                                            : "220 " + helloMessage_);
    try {
        server_.Listen();
    } catch (...) {
        // Nothing stays half open, so the next start begins clean.
        server_.Close();
        throw;
    }
    StartSweep();
}

void TSmtpServer::ClientConnect(TWSocketClient* c, std::uint16_t error) {
    auto* client = dynamic_cast<TSmtpClient*>(c);
    if (error || !client)
        return;
    client->lastHeard_ = std::chrono::steady_clock::now();
    if (maxPerAddress_ > 0) {
        const std::string peer = client->GetPeerAddr();
        int same = 0;
        for (int i = 0; i < server_.ClientCount(); ++i) {
            auto* other = dynamic_cast<TSmtpClient*>(server_.Client(i));
            if (other && !other->refused_ && other->GetPeerAddr() == peer)
                ++same;
        }
        if (same > maxPerAddress_) {
            // Greeted with the refusal instead of 220, then closed once it left.
            client->refused_ = true;
            client->state_ = TSmtpClient::smtpFinished;
            client->SetBanner("421 4.7.0 Too many connections from " + peer +
                              ", closing transmission channel");
            client->OnDataAvailable = [client](TCustomWSocket*, std::uint16_t) {
                char sink[4096];
                while (client->State() == wsConnected && client->Receive(sink, sizeof sink) > 0) {
                }
            };
            client->CloseLater();
            if (OnClientRefused)
                OnClientRefused(this, client,
                                "more than " + std::to_string(maxPerAddress_) +
                                    " connections from " + peer);
            return;
        }
    }
    client->SetLineMode(false);
    client->SetLineEnd("\r\n");
    client->OnDataAvailable = [this, client](TCustomWSocket*, std::uint16_t) {
        DataAvailable(client);
    };
    // The socket server stops reading a client whose replies pile up
    // unread, and reads it again once they are gone.
    client->SetMaxSendBacklog(TSmtpClient::kMaxReplyBacklog);
    // An exception in a client's handlers ends that client only.
    client->OnBgException = [](TCustomWSocket*, const std::exception&, bool& canClose) {
        canClose = true;
    };
    if (OnClientConnect)
        OnClientConnect(this, client);
}

void TSmtpServer::ClientDisconnect(TWSocketClient* c) {
    auto* client = dynamic_cast<TSmtpClient*>(c);
    if (!client || client->refused_)
        return;
    const std::weak_ptr<char> alive = alive_;
    // Whatever whole lines of a message came in before the end are handed on.
    if (client->state_ == TSmtpClient::smtpData && !FlushBlock(client, false))
        return;
    if (alive.expired())
        return;
    if (OnClientDisconnect)
        OnClientDisconnect(this, client);
}

void TSmtpServer::DataAvailable(TSmtpClient* client) {
    const std::weak_ptr<char> alive = alive_;
    char buf[16384];
    for (;;) {
        if (client->State() != wsConnected)
            return;
        if (client->HeldForBacklog())
            return;
        const int n = client->Receive(buf, int(sizeof buf));
        if (n <= 0)
            return;
        client->lastHeard_ = std::chrono::steady_clock::now();
        if (client->state_ == TSmtpClient::smtpFinished)
            continue; // nothing after QUIT counts
        client->reader_.Append({buf, std::size_t(n)});
        std::string line;
        for (;;) {
            const TLineReader::Result r = client->reader_.Next(line);
            if (r == TLineReader::Result::NeedMore)
                break;
            if (!HandleLine(client, line, r == TLineReader::Result::TooLong))
                return;
            if (client->state_ == TSmtpClient::smtpFinished) {
                client->reader_.Reset();
                break;
            }
        }
        // Each read's message lines are handed on at once, so that a client
        // vanishing in the middle of DATA leaves what it sent stored.
        if (client->state_ == TSmtpClient::smtpData && !FlushBlock(client, false))
            return;
    }
}

bool TSmtpServer::HandleLine(TSmtpClient* client, const std::string& line, bool tooLong) {
    if (client->state_ == TSmtpClient::smtpData)
        return HandleDataLine(client, line, tooLong);
    if (tooLong) {
        // RFC 5321, 4.5.3.1.6: the command is refused, the dialogue goes on.
        Reply(client, "500 Line too long");
        return true;
    }
    return HandleCommand(client, line);
}

bool TSmtpServer::HandleCommand(TSmtpClient* client, const std::string& line) {
    const std::weak_ptr<char> alive = alive_;
    auto gone = [&] { return alive.expired() || !server_.IsClient(client); };
    client->command_ = SmtpCommandWord(line);
    const std::string& cmd = client->command_;

    if (client->state_ == TSmtpClient::smtpFinished)
        return true;
    if (client->state_ == TSmtpClient::smtpWaitHello) {
        if (cmd != "HELO" && cmd != "EHLO") {
            Reply(client, "500 command not recognized");
            return true;
        }
        client->userName_ = SmtpHelloName(line);
        std::string answer;
        bool shouldClose = false;
        if (OnUsername)
            OnUsername(this, client, client->userName_, answer, shouldClose);
        if (gone())
            return false;
        client->state_ = TSmtpClient::smtpCommands;
        const std::string peer = client->GetPeerAddr();
        if (!shouldClose) {
            client->loggedIn_ = true;
            Reply(client, "250 OK User " + client->userName_ + " from IP " + peer + " is welcome");
        } else {
            client->loggedIn_ = false;
            Reply(client, "550 User " + client->userName_ + " from IP " + peer + " is unknown");
        }
        return true;
    }
    if (!client->loggedIn_) {
        Reply(client, "550 mailbox unavailable or not logged in");
        client->state_ = TSmtpClient::smtpFinished;
        client->Shutdown(1);
        return true;
    }

    std::string answer;
    if (cmd == "MAIL") {
        const std::string address = SmtpPathArgument(line, false);
        answer = "250 OK ";
        if (OnMailFrom)
            OnMailFrom(this, client, address, answer);
        if (gone())
            return false;
        answer = Trim(answer);
        // A new MAIL starts a new envelope (RFC 5321, 4.1.1.2).
        ClearEnvelope(client);
        if (!answer.empty() && answer[0] == '2') {
            client->haveMail_ = true;
            client->envelopeFrom_ = address;
        }
    } else if (cmd == "RCPT" && !client->haveMail_) {
        // RFC 5321, 4.1.4: RCPT only after MAIL.
        answer = "503 5.5.1 MAIL first";
    } else if (cmd == "RCPT") {
        const std::string address = SmtpPathArgument(line, true);
        answer = "250 OK Send to <" + address + "> is allowed";
        if (OnMailTo)
            OnMailTo(this, client, address, answer);
        if (gone())
            return false;
        answer = Trim(answer);
        if (!answer.empty() && answer[0] == '2')
            client->envelopeTo_.push_back(address);
    } else if (cmd == "DATA" && client->envelopeTo_.empty()) {
        // RFC 5321, 3.3: DATA needs at least one accepted recipient.
        answer = "503 5.5.1 No valid recipients";
    } else if (cmd == "VRFY") {
        bool known = false;
        std::string mailAddr;
        if (OnVerifyUser)
            OnVerifyUser(this, client, SmtpArgument(line, 5), known, mailAddr);
        answer = known ? "250 OK " + mailAddr : std::string("550 does not match anything");
    } else if (cmd == "DATA") {
        client->messageFailed_ = false;
        client->lineTooLong_ = false;
        client->block_.clear();
        answer = "354 Start mail input; end with <CRLF>.<CRLF>";
        if (OnSendDataInit)
            OnSendDataInit(this, client);
        if (gone())
            return false;
        if (client->messageFailed_) {
            // Nowhere to keep it: the client hears so before it sends.
            answer = client->failReply_;
            client->messageFailed_ = false;
        } else {
            client->state_ = TSmtpClient::smtpData;
        }
    } else if (cmd == "RSET") {
        answer = "250 OK";
        ClearEnvelope(client);
        if (OnReset)
            OnReset(this, client, answer);
    } else if (cmd == "NOOP") {
        answer = "250 OK ";
    } else if (cmd == "HELP") {
        answer = "211 DATA HELO MAIL NOOP QUIT RCPT RSET VRFY";
        if (OnHelp)
            OnHelp(this, client, SmtpArgument(line, 5), answer);
    } else if (cmd == "QUIT") {
        answer = "221 Goodbye.";
        if (OnQuit)
            OnQuit(this, client, answer);
        if (gone())
            return false;
        client->state_ = TSmtpClient::smtpFinished;
        Reply(client, answer);
        // The reply goes out before the connection closes.
        client->CloseLater();
        return true;
    } else if (cmd == "TURN" || cmd == "SEND" || cmd == "SOML" || cmd == "SAML" ||
               cmd == "EXPN") {
        answer = "502 Command not implemented";
    } else {
        answer = "500 command not recognized";
        if (OnUnknownCmd)
            OnUnknownCmd(this, client, line, answer);
    }
    if (gone())
        return false;
    Reply(client, answer);
    return true;
}

bool TSmtpServer::HandleDataLine(TSmtpClient* client, const std::string& line, bool tooLong) {
    if (tooLong) {
        // Storing the cut line would corrupt the message: it fails instead.
        client->lineTooLong_ = true;
        return true;
    }
    if (line != ".") {
        client->block_ += SmtpUnstuff(line);
        client->block_ += "\r\n";
        return client->block_.size() < TSmtpClient::kDataBlock || FlushBlock(client, false);
    }
    if (!FlushBlock(client, true))
        return false;
    client->state_ = TSmtpClient::smtpCommands;
    // The transaction is over, whatever became of it (RFC 5321, 4.1.1.4).
    ClearEnvelope(client);
    if (client->lineTooLong_)
        Reply(client, "500 Line too long");
    else if (client->messageFailed_)
        Reply(client, client->failReply_.empty() ? std::string(TSmtpClient::kLocalErrorReply)
                                                 : client->failReply_);
    else
        Reply(client, "250 OK ");
    return true;
}

bool TSmtpServer::FlushBlock(TSmtpClient* client, bool last) {
    if (!last && client->block_.empty())
        return true;
    const std::string block = std::move(client->block_);
    client->block_.clear();
    const std::weak_ptr<char> alive = alive_;
    if (OnSendData)
        OnSendData(this, client, last, block);
    return !alive.expired() && server_.IsClient(client);
}

void TSmtpServer::Reply(TSmtpClient* client, const std::string& answer) {
    if (client->State() == wsConnected)
        client->SendText(answer + "\r\n");
}

} // namespace qordex::mail
