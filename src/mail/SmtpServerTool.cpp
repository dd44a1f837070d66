/*
 * Runs an SMTP receiver that keeps one display row per connection and stores each message as a
 * file. The rows live in conns_, keyed by the client number. Every server event updates a row and
 * writes a log line. For each message, OnSendDataInit opens a hidden temporary file and writes the
 * envelope lines into it, OnSendData appends each block, and the last block leads to StoreMessage.
 * StoreMessage syncs the file and renames it, without replacing anything, to a name built from the
 * recipient and the time. Reset, quit, timeout, disconnect and teardown all go through
 * DropMessage, which closes and deletes any unfinished file.
 */
#include "mail/SmtpServerTool.h"

#include "platform/DataFolder.h"
#include "tools/HexText.h"

#include <QDir>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <stdio.h>
#include <unistd.h>

namespace qordex::mail {
namespace {

// Files that already hold a message are never replaced: the name takes a
// counter instead, up to this many tries.
constexpr int kMaxNameTries = 10000;
// The recipient is cut to this many characters before it goes into a file name.
constexpr std::size_t kMaxRecipientInName = 200;

// Eight upper-case hex digits, zero-padded: 255 gives "000000FF".
std::string Hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// write() may take fewer bytes than asked, so it loops until every byte is out. It retries on
// EINTR and returns false on any other error or on a write of zero bytes.
bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

} // namespace

std::string DefaultMailFolder() {
    return UserDataFolder() + "mail/";
}

// The name is recipient, then "-" and day, month, two-digit year, hour, minute and second, two
// digits each in local time, then "-counter" when the counter is above 0, then ".eml". An empty
// recipient becomes "null", and counter 3 adds "-3".
std::string MessageFileName(const std::string& recipient, std::int64_t when, int counter) {
    std::string name = recipient.empty() ? std::string("null")
                                         : recipient.substr(0, kMaxRecipientInName);
    const std::time_t t = std::time_t(when);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "-%02d%02d%02d%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    name += stamp;
    if (counter > 0)
        name += "-" + std::to_string(counter);
    return name + ".eml";
}

// Row columns: 0 the hex id, 1 the peer address:port, 2 the last RCPT address, 3 the HELO name, 4
// the MAIL address, 5 the open file descriptor in hex; "null" means not known yet.
TSmtpServerTool::TSmtpServerTool() : Folder(DefaultMailFolder()) {
    Server.SetHelloMessage("SMTP server ready.");
    Server.OnClientConnect = [this](TSmtpServer*, TSmtpClient* client) {
        const std::uint32_t id = std::uint32_t(client->ClientNumber());
        // operator[] creates the entry for a new client number.
        Conn& c = conns_[id];
        c.row = {Id(client), client->GetPeerAddr() + ":" + client->GetPeerPort(), "null", "null",
                 "null", "null"};
        Log("Connected " + client->GetPeerAddr() + ": " + c.row[0]);
        if (OnRowAdded)
            OnRowAdded(c.row);
    };
    Server.OnClientDisconnect = [this](TSmtpServer*, TSmtpClient* client) {
        const std::uint32_t id = std::uint32_t(client->ClientNumber());
        // A message cut off by the end of the connection is not kept.
        if (auto it = conns_.find(id); it != conns_.end())
            DropMessage(it->second, Id(client) + " Message dropped: the connection ended before "
                                                  "the final dot");
        Log("Disconnected: " + Id(client));
        Drop(id);
    };
    Server.OnUsername = [this](TSmtpServer*, TSmtpClient* client, const std::string& name,
                               std::string&, bool& shouldClose) {
        // Every HELO or EHLO name is accepted.
        shouldClose = false;
        if (Conn* c = Find(client)) {
            c->row[3] = name;
            Changed(*c);
        }
        Log(Id(client) + " USER " + name);
    };
    Server.OnMailFrom = [this](TSmtpServer*, TSmtpClient* client, const std::string& address,
                               std::string&) {
        if (Conn* c = Find(client)) {
            c->row[4] = address;
            Changed(*c);
        }
        Log(Id(client) + " FROM " + address);
    };
    Server.OnMailTo = [this](TSmtpServer*, TSmtpClient* client, const std::string& address,
                             std::string&) {
        if (Conn* c = Find(client)) {
            c->row[2] = address;
            Changed(*c);
        }
        Log(Id(client) + " TO " + address);
    };
    Server.OnVerifyUser = [this](TSmtpServer*, TSmtpClient* client, const std::string& user,
                                 bool& known, std::string& mailAddr) {
        // VRFY always counts as known; mailAddr stays empty, so the reply is "250 OK ".
        known = true;
        Log(Id(client) + " VERIFY " + user + ", " + mailAddr);
    };
    Server.OnSendDataInit = [this](TSmtpServer*, TSmtpClient* client) {
        Log(Id(client) + " SAVING BODY");
        Conn* c = Find(client);
        // With no row there is nowhere to write, and failing the message in this event makes the
        // server refuse DATA itself.
        if (!c) {
            client->SetMessageFailed();
            return;
        }
        // Any unfinished file from an earlier DATA on this connection is removed before a new one
        // opens.
        DropMessage(*c, {});
        OpenMessage(client, *c);
    };
    Server.OnSendData = [this](TSmtpServer*, TSmtpClient* client, bool last,
                               const std::string& msg) {
        Conn* c = Find(client);
        // Once per message: a big one comes in thousands of blocks.
        if (c && !c->receiving) {
            c->receiving = true;
            Log(Id(client) + " - receiving body");
        }
        // Without an open file, the first failure reply is kept and later blocks are just ignored.
        if (!c || c->fd < 0) {
            if (!client->MessageFailed())
                client->SetMessageFailed();
            return;
        }
        // After a failed write, later blocks are skipped but still arrive, so the client can reach
        // the final dot.
        if (!c->failed)
            WriteMessage(client, *c, msg);
        if (last)
            StoreMessage(client, *c);
    };
    Server.OnReset = [this](TSmtpServer*, TSmtpClient* client, std::string&) {
        if (Conn* c = Find(client)) {
            DropMessage(*c, {});
            // Columns 2 to 5 describe the envelope and the file, which RSET ends; the id, peer and
            // HELO name stay.
            for (int i = 2; i < 6; ++i)
                c->row[std::size_t(i)] = "null";
            Changed(*c);
        }
        Log(Id(client) + " RESET");
    };
    Server.OnQuit = [this](TSmtpServer*, TSmtpClient* client, std::string&) {
        Log(Id(client) + " QUIT");
        if (Conn* c = Find(client))
            DropMessage(*c, {});
    };
    Server.OnTimeout = [this](TSmtpServer*, TSmtpClient* client) {
        Log(Id(client) + " Silent for " + std::to_string(Server.Timeout()) + " s: closing");
        if (Conn* c = Find(client))
            DropMessage(*c, Id(client) + " Message dropped: the client went silent before the "
                                         "final dot");
    };
    Server.OnClientRefused = [this](TSmtpServer*, TSmtpClient* client, const std::string& why) {
        Log("Refused " + client->GetPeerAddr() + ": " + why);
    };
    Server.OnHelp = [this](TSmtpServer*, TSmtpClient* client, const std::string& topic,
                           std::string&) { Log(Id(client) + " HELP " + topic); };
    Server.OnUnknownCmd = [this](TSmtpServer*, TSmtpClient* client, const std::string& text,
                                 std::string&) { Log(Id(client) + " Unknown command " + text); };
}

TSmtpServerTool::~TSmtpServerTool() {
    // The clients go with the server and report nothing more.
    Server.OnClientDisconnect = nullptr;
    // Open temporary files are closed and deleted so none remain after the tool is gone.
    for (auto& [id, c] : conns_)
        DropMessage(c, {});
}

std::string TSmtpServerTool::Id(TSmtpClient* client) {
    return Hex8(std::uint32_t(client->ClientNumber()));
}

// Null once the row is gone, for example after Disconnect erased it while the socket was still
// closing.
TSmtpServerTool::Conn* TSmtpServerTool::Find(TSmtpClient* client) {
    auto it = conns_.find(std::uint32_t(client->ClientNumber()));
    return it == conns_.end() ? nullptr : &it->second;
}

std::vector<TSmtpServerTool::Row> TSmtpServerTool::Rows() const {
    std::vector<Row> rows;
    for (const auto& [id, c] : conns_)
        rows.push_back(c.row);
    return rows;
}

void TSmtpServerTool::Log(const std::string& line) {
    if (OnLog)
        OnLog(line);
}

void TSmtpServerTool::Changed(Conn& c) {
    if (OnRowChanged)
        OnRowChanged(c.row);
}

namespace {

// The reply for a message that could not be kept because of `err`.
std::string FailureReply(int err) {
    return err == ENOSPC || err == EDQUOT ? TSmtpClient::kNoStorageReply
                                          : TSmtpClient::kLocalErrorReply;
}

// The envelope lines that go before the stored message, so that a reader of
// the file knows who sent it and to whom (Bcc recipients are in no header).
std::string EnvelopeLines(const TSmtpClient& client) {
    std::string lines = "X-Qordex-Envelope-From: <" + client.EnvelopeFrom() + ">\r\n";
    for (const std::string& to : client.EnvelopeTo())
        lines += "X-Qordex-Envelope-To: <" + to + ">\r\n";
    return lines;
}

} // namespace

void TSmtpServerTool::OpenMessage(TSmtpClient* client, Conn& c) {
    // One generator, seeded once, serves every tool and every message.
    static std::mt19937 random{std::random_device{}()};
    c.failed = false;
    c.receiving = false;
    c.folder = Folder;
    // A trailing slash is added so names can be joined to the folder; an empty folder leaves
    // relative names.
    if (!c.folder.empty() && c.folder.back() != '/')
        c.folder += '/';
    c.when = std::time(nullptr);
    // Named after the last recipient the server accepted.
    c.recipient = !client->EnvelopeTo().empty() ? client->EnvelopeTo().back()
                  : c.row[2] == "null"          ? std::string()
                                                : c.row[2];
    // The message is written under a hidden name and takes its ".eml" name
    // only once it is whole: a name never stands for a piece of a message.
    // The folder is made only when it is missing: checking it before every
    // message costs a busy server two system calls per message.
    bool folderMade = false;
    int err = 0;
    // Only a name clash (EEXIST) tries another random name, up to 100 times; any other error ends
    // the loop.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, ".incoming-%08x.tmp", unsigned(random()));
        const std::string temp = c.folder + name;
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A missing folder is made once, and the open is tried again.
        if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && !folderMade) {
            folderMade = true;
            if (!QDir().mkpath(QString::fromStdString(c.folder))) {
                Log(Id(client) + " Cannot make the folder " + c.folder);
                client->SetMessageFailed();
                return;
            }
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
        if (fd >= 0) {
            c.fd = fd;
            c.tempPath = temp;
            c.row[5] = Hex8(std::uint32_t(fd));
            Changed(c);
            // The file begins with the envelope lines, before any message byte.
            WriteMessage(client, c, EnvelopeLines(*client));
            return;
        }
        err = errno;
        if (err != EEXIST)
            break;
    }
    Log(Id(client) + " Cannot create a file in " + c.folder + ": " + std::strerror(err));
    // After 100 clashes err is EEXIST, which gives the local-error reply.
    client->SetMessageFailed(FailureReply(err));
}

bool TSmtpServerTool::WriteMessage(TSmtpClient* client, Conn& c, const std::string& bytes) {
    if (c.failed)
        return false;
    if (WriteAll(c.fd, bytes))
        return true;
    // A zero-byte write can leave errno at 0; ENOSPC then stands in, so the reply is 452.
    const int err = errno ? errno : ENOSPC;
    Log(Id(client) + " Cannot write the message: " + std::strerror(err));
    c.failed = true;
    client->SetMessageFailed(FailureReply(err));
    return false;
}

void TSmtpServerTool::StoreMessage(TSmtpClient* client, Conn& c) {
    if (c.fd < 0)
        return;
    // A line over the limit was left out of the file, so what is on disk is not the whole message.
    if (client->LineTooLong()) {
        DropMessage(c, Id(client) + " Message dropped: a line over the limit");
        return;
    }
    if (c.failed || client->MessageFailed()) {
        DropMessage(c, Id(client) + " Message dropped: it could not be written whole");
        return;
    }
    // On the disk before it takes its name, so that not even a crash leaves
    // a cut message under a ".eml" name.
    int err = 0;
    // The first error from fsync or close is the one kept.
    if (::fsync(c.fd) != 0)
        err = errno;
    const int fd = c.fd;
    // fd is cleared before close so that DropMessage never closes it a second time.
    c.fd = -1;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        Log(Id(client) + " Cannot write the message: " + std::strerror(err));
        client->SetMessageFailed(FailureReply(err));
        DropMessage(c, Id(client) + " Message dropped: it could not be written whole");
        return;
    }
    // Names taken within this second are skipped without trying them again:
    // a busy server stores hundreds of messages to one recipient per second.
    const std::string base = c.folder + MessageFileName(c.recipient, c.when, 0);
    // Two messages to one recipient in the same second: the first takes counter 0 (no suffix), and
    // the second starts at 1 instead of failing on 0 again.
    const int first = base == lastName_ ? lastCounter_ + 1 : 0;
    for (int counter = first; counter < first + kMaxNameTries; ++counter) {
        const std::string path = c.folder + MessageFileName(c.recipient, c.when, counter);
        // Exclusive: a message never replaces another one.
        int rc = ::renameat2(AT_FDCWD, c.tempPath.c_str(), AT_FDCWD, path.c_str(),
                             RENAME_NOREPLACE);
        // EINVAL or ENOSYS means no exclusive rename here; link() also fails on an existing name,
        // and the temporary name is removed after it.
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without an exclusive rename: a link is exclusive too.
            rc = ::link(c.tempPath.c_str(), path.c_str());
            if (rc == 0)
                ::unlink(c.tempPath.c_str());
        }
        if (rc == 0) {
            lastName_ = base;
            lastCounter_ = counter;
            c.tempPath.clear();
            if (OnStored)
                OnStored(path, true);
            return;
        }
        // Only EEXIST moves on to the next counter.
        if (errno != EEXIST) {
            err = errno;
            break;
        }
    }
    // err is 0 only when all kMaxNameTries names were taken.
    Log(Id(client) + " Cannot name the message in " + c.folder + ": " +
        (err ? std::strerror(err) : "no free name"));
    client->SetMessageFailed(FailureReply(err));
    DropMessage(c, Id(client) + " Message dropped: it could not be named");
}

// Safe to call again: once the file is closed and the temporary name removed, it returns at once
// and logs nothing.
void TSmtpServerTool::DropMessage(Conn& c, const std::string& why) {
    if (c.fd < 0 && c.tempPath.empty())
        return;
    if (c.fd >= 0) {
        ::close(c.fd);
        c.fd = -1;
    }
    if (!c.tempPath.empty()) {
        ::unlink(c.tempPath.c_str());
        c.tempPath.clear();
    }
    if (!why.empty())
        Log(why);
}

void TSmtpServerTool::Start(const std::string& addr, const std::string& port,
                            const std::string& hello) {
    Server.SetSrvAddr(addr);
    Server.SetSrvPort(port);
    Server.SetHelloMessage(hello);
    Server.SetActive(true);
    Log("Server started");
}

void TSmtpServerTool::Stop() {
    Server.SetActive(false);
    Log("Server closed.");
}

// The row and the message go before the socket closes. OnClientDisconnect later finds no row, so
// it reports no second drop.
void TSmtpServerTool::Disconnect(const std::string& id) {
    const std::uint32_t n = HexTextToInt(id);
    if (!conns_.count(n))
        return;
    TWSocketServer& s = Server.Socket();
    for (int i = 0; i < s.ClientCount(); ++i) {
        TWSocketClient* client = s.Client(i);
        if (std::uint32_t(client->ClientNumber()) != n)
            continue;
        Log(Hex8(n) + " Disconnecting");
        DropMessage(conns_[n], Hex8(n) + " Message dropped: the client was disconnected");
        Drop(n);
        client->CloseLater();
        return;
    }
}

// The ids are copied first because Disconnect erases entries from conns_.
void TSmtpServerTool::DisconnectAll() {
    std::vector<std::string> ids;
    for (const auto& [id, c] : conns_)
        ids.push_back(c.row[0]);
    for (const std::string& id : ids)
        Disconnect(id);
}

void TSmtpServerTool::Drop(std::uint32_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    // The id text is copied before erase destroys the row it lives in.
    const std::string text = it->second.row[0];
    conns_.erase(it);
    if (OnRowRemoved)
        OnRowRemoved(text);
}

} // namespace qordex::mail
