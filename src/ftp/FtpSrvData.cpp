// The data side of the FTP server: PORT and PASV, the passive port range,
// STOR/APPE/STOU/RETR and the listings.
#include "ftp/FtpSrv.h"

#include "ftp/FtpAscii.h"
#include "ftp/FtpSrvFiles.h"
#include "ftp/FtpSrvParse.h"
#include "platform/SocketErrors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qordex::ftp {

namespace {

// Message ids the transfer code posts to itself through Post, so an abort, a half close, the start
// of a send and the upload verdict run later from the event loop instead of inside the current
// callback.
enum : unsigned {
    kMsgAbortData = WM_USER + 41,
    kMsgHalfClose = WM_USER + 42,
    kMsgStartSend = WM_USER + 43,
    kMsgVerdict = WM_USER + 45,
};

// Returns the dotted IPv4 address of the remote end of fd, or an empty string when getpeername
// fails or the peer is not IPv4; PasvAccept compares the result with the control connection's
// peer.
std::string PeerOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Any non-IPv4 peer yields an empty string, which never equals a control peer address, so such
    // a data connection is dropped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
        return {};
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
    return buf;
}

} // namespace

// ---- PORT and PASV ---------------------------------------------------------

void TFtpServer::CmdPort(Client* c, const std::string& p, std::string& a) {
    // RFC 2577: data goes only to the client itself and never to a
    // privileged port, so the server cannot be used to bounce connections.
    const auto arg = ParsePortArgument(TrimBlanks(p));
    // Three refusals share one reply: an argument that does not parse, a port below 1024, or an
    // address other than the control peer's. E.g. PORT 10,0,0,5,0,21 gives port 21 and is refused
    // even when it comes from 10.0.0.5.
    if (!arg || arg->port < 1024 || arg->addr != c->GetPeerAddr()) {
        // The transfer that follows has nowhere to go: it is refused before
        // any preliminary reply.
        c->portReady_ = false;
        a = "501 Invalid PORT command.";
        return;
    }
    // Switching to active mode gives back any passive port and listener this client held, so the
    // pool slot is free for other clients.
    ReleasePasvPort(c);
    c->DataAddr = arg->addr;
    // Kept as text because ConnectActive passes it to SetPort as a string.
    c->DataPort = std::to_string(arg->port);
    // HasDataPort accepts the next STOR, RETR or listing on this flag alone; DataClosed and PASV
    // clear it again.
    c->portReady_ = true;
    a = "200 Port command successful.";
}

// Opens a listener for the client's next data connection on the first free port of the configured
// range, or on a system-chosen port when no range is set, and replies with the h1,h2,h3,h4,p1,p2
// form.
void TFtpServer::CmdPasv(Client* c, const std::string&, std::string& a) {
    try {
        const std::string local = c->GetBoundAddr();
        // The earlier passive port and data socket are dropped first, so a repeated PASV neither
        // keeps a pool slot nor leaves a stale connection.
        ReleasePasvPort(c);
        if (c->data_->State() != wsClosed)
            c->data_->Close();
        c->PassiveConnected = false;
        std::string port = "0";
        // Linear scan of pasvUsed_: with start 50000, size 10 and slots 0 and 1 taken, the client
        // gets index 2, port 50002; the port is kept in pasvPort_ so ReleasePasvPort can free the
        // slot.
        if (pasvStart_ != 0 && pasvSize_ != 0) {
            port.clear();
            for (int i = 0; i < pasvSize_; ++i)
                if (!pasvUsed_[std::size_t(i)]) {
                    pasvUsed_[std::size_t(i)] = true;
                    c->pasvPort_ = pasvStart_ + i;
                    port = std::to_string(c->pasvPort_);
                    break;
                }
            // With every slot taken the throw lands in the catch below, which answers 500.
            if (port.empty())
                throw FtpServerException("No available PASV Ports");
        }
        TWSocket& l = *c->pasvListen_;
        l.SetProto("tcp");
        // Listens on every local interface; the address told to the client is chosen separately
        // below.
        l.SetAddr("0.0.0.0");
        l.SetPort(port);
        l.SetListenBacklog(4);
        l.Listen();
        // Read back from the socket because port "0" lets the system choose.
        const int bound = std::stoi(l.GetBoundPort());
        std::string host;
        // A loopback client is told the loopback address, so a configured PasvIpAddr does not send
        // a local client out through the network.
        if (c->GetPeerAddr() == "127.0.0.1") {
            host = "127.0.0.1";
        } else if (!PasvIpAddr.empty()) {
            in_addr ia{};
            // The configured address is checked for IPv4 form on each PASV; a malformed value
            // becomes a 500 reply.
            if (::inet_pton(AF_INET, PasvIpAddr.c_str(), &ia) != 1)
                throw FtpServerException("Invalid PASV IP Address");
            host = PasvIpAddr;
        } else {
            host = local;
        }
        in_addr ia{};
        ::inet_pton(AF_INET, host.c_str(), &ia);
        // The four address bytes are read in network order straight from s_addr.
        const auto* b = reinterpret_cast<const unsigned char*>(&ia.s_addr);
        char buf[128];
        // The port goes as two bytes: bound 50002 gives 195,82, since 195*256+82 is 50002.
        std::snprintf(buf, sizeof buf, "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d).", b[0], b[1],
                      b[2], b[3], bound >> 8, bound & 255);
        a = buf;
        // Passive mode replaces an earlier PORT; PassiveStart stays false until a transfer command
        // waits for the connection.
        c->portReady_ = false;
        c->dataSince_ = TFtpCtrlSocket::Clock::now();
        c->PassiveMode = true;
        c->PassiveStart = false;
        c->PassiveConnected = false;
    } catch (const std::exception& e) {
        // Frees a slot taken before the failure and closes the listener, so a failed PASV leaves
        // the client in neither mode.
        ReleasePasvPort(c);
        a = std::string("500 PASV exception: '") + e.what() + "'.";
    }
}

// Runs when the passive listener has a pending connection: it accepts it, keeps it only if it
// comes from the control peer, and continues a transfer that was already waiting for it.
void TFtpServer::PasvAccept(Client* c) {
    TWSocket& l = *c->pasvListen_;
    TSocket fd = INVALID_SOCKET;
    try {
        // A throwing Accept and an invalid result are handled as the same failure.
        fd = l.Accept();
    } catch (...) {
        fd = INVALID_SOCKET;
    }
    if (fd == INVALID_SOCKET) {
        // Other accept errors leave the listener open for another try; only descriptor or buffer
        // exhaustion closes it, so a pending connection that cannot be accepted stops being
        // reported.
        if (l.LastError() == WSAEMFILE || l.LastError() == WSAENOBUFS) {
            // Out of descriptors: give up this transfer rather than spin.
            l.Close();
            if (c->transfer_) {
                c->AbortingTransfer = true;
                c->AbortingReason = "Out of resources accepting the data connection";
                // Only a transfer already under way is aborted; without one the client simply
                // finds no listener.
                Post(kMsgAbortData, c);
            }
        }
        return;
    }
    // Only the client itself may connect (RFC 2577); anyone else is
    // dropped and the port keeps waiting for the client.
    if (PeerOf(int(fd)) != c->GetPeerAddr()) {
        ::close(int(fd));
        return;
    }
    // The listener closes once the expected connection is in, so no second connection can arrive
    // on this port.
    l.Close();
    c->data_->Dup(fd);
    c->PassiveConnected = true;
    // PassiveStart is set when PrepareReceive or StartSend found no connection yet; otherwise the
    // connected step waits for the transfer command.
    if (c->PassiveStart && c->transfer_)
        DataConnected(c, 0);
}

// Closes the passive listener and returns its port to the pool; a second call finds pasvPort_ at
// zero and only clears PassiveMode.
void TFtpServer::ReleasePasvPort(Client* c) {
    if (c->pasvListen_ && c->pasvListen_->State() != wsClosed)
        c->pasvListen_->Close();
    if (c->pasvPort_ != 0) {
        // Maps the port back to its slot: 50002 with start 50000 is slot 2; the bounds check
        // leaves the table alone for a port outside it.
        const int i = c->pasvPort_ - pasvStart_;
        if (i >= 0 && i < int(pasvUsed_.size()))
            pasvUsed_[std::size_t(i)] = false;
        c->pasvPort_ = 0;
    }
    // Passive mode ends too, so the next transfer command needs a new PORT or PASV.
    c->PassiveMode = false;
}

// Undoes a PASV whose transfer command was refused; it does nothing in active mode or while a
// transfer runs.
void TFtpServer::FailedInPassive(Client* c) {
    if (!c->PassiveMode || c->transfer_)
        return;
    // The connection the client may still open is never served: drop it.
    ReleasePasvPort(c);
    if (c->data_->State() != wsClosed && !c->transfer_)
        c->data_->Close();
    c->PassiveConnected = false;
}

// Gate for every data command: without a prior PORT or PASV the reply becomes 425 and the caller
// returns with it.
bool TFtpServer::HasDataPort(Client* c, std::string& answer) const {
    if (c->PassiveMode || c->portReady_)
        return true;
    answer = "425 Use PORT or PASV first.";
    return false;
}

// Starts from all permissions and lets the OnSessionPermissions handler change them; MLSD and MLST
// use the result for their facts.
unsigned TFtpServer::SessionPerms(Client* c) {
    unsigned perms = kFtpPermAll;
    if (auto h = OnSessionPermissions)
        h(this, c, perms);
    return perms;
}

// Active mode: connects out to the address and port from PORT, from the control connection's local
// address and a system-chosen local port.
void TFtpServer::ConnectActive(Client* c) {
    TWSocket& d = *c->data_;
    if (d.State() != wsClosed)
        d.Close();
    d.SetProto("tcp");
    d.SetAddr(c->DataAddr);
    d.SetPort(c->DataPort);
    // Binding to the control connection's local address makes the data connection leave from the
    // interface the client talked to.
    d.SetLocalAddr(c->GetBoundAddr());
    d.SetLocalPort("0");
    try {
        d.Connect();
    } catch (const std::exception& e) {
        // A connect that throws at once ends the transfer through DataClosed, which sends the
        // final reply with this reason.
        c->AbortingTransfer = true;
        c->AbortingReason = e.what();
        DataClosed(c, 0);
    }
}

// ---- transfers -------------------------------------------------------------

void TFtpServer::CloseFile(Client* c) {
    // Releases whatever the transfer read from or wrote to: the file descriptor and the in-memory
    // listing, whose memory shrink_to_fit gives back.
    if (c->fd_ >= 0)
        ::close(c->fd_);
    c->fd_ = -1;
    c->HasOpenedFile = false;
    c->memData_.clear();
    c->memData_.shrink_to_fit();
    c->memPos_ = 0;
    c->fromMemory_ = false;
}

// Resets the per-upload state shared by STOR, APPE and STOU and starts the data connection; the
// file itself is opened once the connection is up.
void TFtpServer::PrepareReceive(Client* c) {
    c->AbortingTransfer = false;
    c->AbortingReason = "Transfer Ok";
    c->dir_ = TFtpCtrlSocket::Dir::Recv;
    c->transfer_ = true;
    c->sendEnded_ = false;
    c->halfClosed_ = false;
    c->ByteCount = 0;
    // The TYPE in force at the command holds for the whole transfer, so a TYPE sent during the
    // upload does not change its conversion.
    c->asciiWire_ = c->asciiType_;
    c->crPending_ = false;
    c->dataSince_ = TFtpCtrlSocket::Clock::now();
    if (c->PassiveMode) {
        // When the connection is already there, the connected step is posted so it runs after the
        // 150 reply has gone out.
        if (c->PassiveConnected)
            Post(kMsgStartSend, c); // runs the connected step from the loop
        else
            c->PassiveStart = true;
    } else {
        ConnectActive(c);
    }
}

// Opens the upload target lazily; with a file already open it returns true at once, which is how
// STOU's own descriptor is kept.
bool TFtpServer::OpenForWrite(Client* c) {
    if (c->fd_ >= 0)
        return true;
    ServedRoot root(c->HomeDir);
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK;
    // Only a plain STOR without offset truncates; APPE and a REST offset keep the existing bytes.
    // E.g. REST 1000 then STOR writes from byte 1000 and does not cut the file first.
    if (!c->appendMode_ && c->RestartPos == 0)
        flags |= O_TRUNC;
    // root.Open returns a negative errno on failure; values for which EscapesRoot holds are
    // reported only as a permission denial.
    const int fd = root.Open(c->FilePath, flags, 0644);
    if (fd < 0) {
        c->AbortingReason = EscapesRoot(fd) ? "Permission Denied" : ErrorText(fd);
        return false;
    }
    struct stat st {};
    // O_NONBLOCK keeps the open of a FIFO or device from blocking; anything but a regular file is
    // refused here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        c->AbortingReason = "Not a regular file";
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A seek that cannot reach RestartPos fails the upload instead of writing at a wrong offset.
    if (::lseek(fd, c->RestartPos, SEEK_SET) != c->RestartPos) {
        ::close(fd);
        c->AbortingReason = "Unable to set resume position in local file";
        return false;
    }
    c->fd_ = fd;
    c->HasOpenedFile = true;
    return true;
}

// Opens the RETR source once the data connection is up; listings (fromMemory_) and an empty path
// need no file and pass.
bool TFtpServer::OpenForRead(Client* c) {
    if (c->fd_ >= 0 || c->fromMemory_ || c->FilePath.empty())
        return true;
    const int fd = ServedRoot(c->HomeDir).Open(c->FilePath, O_RDONLY | O_NONBLOCK);
    // A missing file or a non-folder in the path gets its own message; CmdRetr refuses both before
    // the 150, so this covers a file removed in between.
    if (fd == -ENOENT || fd == -ENOTDIR) {
        c->AbortingReason = "File not found: \"" + c->FilePath + "\"";
        return false;
    }
    if (fd < 0) {
        c->AbortingReason = EscapesRoot(fd) ? "Permission Denied" : ErrorText(fd);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        c->AbortingReason = "Not a regular file";
        return false;
    }
    // Offset zero skips the seek; a failed seek to the REST offset ends the transfer instead of
    // sending from the start.
    if (c->RestartPos > 0 && ::lseek(fd, c->RestartPos, SEEK_SET) != c->RestartPos) {
        ::close(fd);
        c->AbortingReason = "Unable to set resume position in local file";
        return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    c->fd_ = fd;
    c->HasOpenedFile = true;
    return true;
}

// Checks a name for STOR/APPE before the 150: the folder must be inside
// the root and an existing entry must be a regular file inside it.
static int CheckWritable(const ServedRoot& root, const std::string& v) {
    // Returns 0 when the name may be written, else a negative errno: the parent folder must open
    // inside the root, the name must not end on a folder, and an existing entry must be a regular
    // file.
    std::string leaf;
    Fd dir(root.OpenParent(v, leaf));
    if (!dir.ok())
        return dir.get();
    // An empty leaf means the path names a folder itself, such as "/".
    if (leaf.empty())
        return -EISDIR;
    struct stat st {};
    const int r = root.Stat(v, st);
    // Stat reports a dangling link as missing too; fstatat without following tells it apart from
    // an absent name, and that case returns -EXDEV.
    if (r == -ENOENT) {
        // A dangling link must not lead the write outside either.
        struct stat lst {};
        if (::fstatat(dir.get(), leaf.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))
            return -EXDEV;
        return 0;
    }
    if (r != 0)
        return r;
    // An existing folder, FIFO or other non-regular entry gives -EISDIR, which CmdStor reports as
    // "Not a regular file".
    return S_ISREG(st.st_mode) ? 0 : -EISDIR;
}

// STOR: name, permission and target are checked before the 150, so a refusal never follows the
// preliminary reply; the file is opened, and truncated, only once the data connection is up.
void TFtpServer::CmdStor(Client* c, const std::string& p, std::string& a) {
    if (!HasDataPort(c, a))
        return;
    c->FileName = p;
    std::string v;
    // An empty argument, or one Virtual cannot map, counts as no name.
    const bool named = Virtual(c, p, v) && !p.empty();
    c->FilePath = v;
    const bool allowed = named && Permitted(c, c->FilePath, OnValidatePut);
    ServedRoot root(c->HomeDir);
    // CheckWritable runs only for a permitted name; otherwise r stays 0 and !allowed decides.
    const int r = allowed ? CheckWritable(root, v) : 0;
    if (!allowed || EscapesRoot(r)) {
        a = "501 Permission Denied";
        return;
    }
    if (r != 0) {
        a = "501 Cannot STOR. " + (r == -EISDIR ? std::string("Not a regular file") : ErrorText(r));
        return;
    }
    // Anything left open from an earlier transfer is closed before this one's state is set.
    CloseFile(c);
    c->appendMode_ = false;
    c->uniqueMode_ = false;
    PrepareReceive(c);
    a = "150 Opening data connection for " + p + ".";
}

// APPE: the same checks as STOR, then the upload continues at the file's current end.
void TFtpServer::CmdAppe(Client* c, const std::string& p, std::string& a) {
    if (!HasDataPort(c, a))
        return;
    c->FileName = p;
    std::string v;
    const bool named = Virtual(c, p, v) && !p.empty();
    c->FilePath = v;
    const bool allowed = named && Permitted(c, c->FilePath, OnValidatePut);
    ServedRoot root(c->HomeDir);
    const int r = allowed ? CheckWritable(root, v) : 0;
    if (!allowed || EscapesRoot(r)) {
        a = "500 Cannot APPE.";
        return;
    }
    if (r != 0) {
        a = "550 APPE failed.";
        return;
    }
    struct stat st {};
    // RestartPos becomes the file's size so OpenForWrite seeks there; a file not yet present
    // starts at 0 and is created. E.g. a 4096-byte file answers "at offset 4096".
    c->RestartPos = root.Stat(v, st) == 0 ? std::int64_t(st.st_size) : 0;
    CloseFile(c);
    // appendMode_ keeps OpenForWrite from truncating even when RestartPos is 0, as for an empty or
    // absent file.
    c->appendMode_ = true;
    c->uniqueMode_ = false;
    PrepareReceive(c);
    a = "150 APPE supported.  Ready to append file \"" + p + "\" at offset " +
        std::to_string(c->RestartPos) + ".";
}

// STOU: creates a new file with O_EXCL, first under the name OnGetUniqueFileName gives, else under
// random names, and uploads into that descriptor.
void TFtpServer::CmdStou(Client* c, const std::string&, std::string& a) {
    if (!HasDataPort(c, a))
        return;
    ServedRoot root(c->HomeDir);
    CloseFile(c);
    std::string name;
    if (auto h = OnGetUniqueFileName)
        h(this, c, name);
    int fd = -1;
    std::string v;
    // The handler's name is tried first; if it does not resolve or its exclusive create fails,
    // random names follow.
    if (!name.empty() && ResolveVirtualPath(c->Directory, name)) {
        v = *ResolveVirtualPath(c->Directory, name);
        fd = root.Open(v, O_WRONLY | O_CREAT | O_EXCL, 0644);
    }
    if (fd < 0) {
        // The very file created here is the one written: no other client
        // can take the name between the check and the transfer.
        static std::mt19937_64 rng{std::random_device{}()};
        static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        // Up to 100 names of the form FTP plus six letters or digits; only EEXIST retries, and any
        // other failure or an unresolvable name stops the loop with that result.
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            name = "FTP";
            for (int i = 0; i < 6; ++i)
                name.push_back(kChars[rng() % (sizeof kChars - 1)]);
            auto vv = ResolveVirtualPath(c->Directory, name);
            if (!vv)
                break;
            v = *vv;
            fd = root.Open(v, O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd != -EEXIST && fd < 0)
                break;
        }
    }
    c->FileName = name;
    c->FilePath = v;
    // A failure that is not a root escape passes this test so the error text below can name it;
    // the put handler is only asked for such names.
    bool allowed = fd >= 0 || !EscapesRoot(fd);
    if (allowed)
        if (auto h = OnValidatePut)
            h(this, c, c->FilePath, allowed);
    if (!allowed) {
        // A refused name is removed again, since this call created it.
        if (fd >= 0) {
            ::close(fd);
            root.Unlink(v);
        }
        a = "501 Permission Denied";
        return;
    }
    if (fd < 0) {
        a = "501 Cannot STOU. " + ErrorText(fd);
        return;
    }
    // The open descriptor becomes the transfer's file, so OpenForWrite finds fd_ set and skips its
    // own open.
    c->fd_ = fd;
    c->HasOpenedFile = true;
    c->RestartPos = 0;
    c->appendMode_ = false;
    c->uniqueMode_ = true;
    PrepareReceive(c);
    a = "150 Opening data connection for " + name + ".";
}

// RETR: the file is checked before the 150, OnGetProcessing may hold the start, and then the send
// start is posted; the file opens only once the data connection is up.
void TFtpServer::CmdRetr(Client* c, const std::string& p, std::string& a) {
    if (!HasDataPort(c, a))
        return;
    CloseFile(c);
    c->FileName = p;
    std::string v;
    const bool named = Virtual(c, p, v) && !p.empty();
    c->FilePath = v;
    const bool allowed = named && Permitted(c, c->FilePath, OnValidateGet);
    struct stat st {};
    const int r = allowed ? ServedRoot(c->HomeDir).Stat(v, st) : 0;
    if (!allowed || EscapesRoot(r)) {
        a = "500 Cannot RETR.";
        return;
    }
    // Folders and other non-regular entries are refused; errors other than the two below pass here
    // and OpenForRead reports them after the connection.
    if (r == 0 && !S_ISREG(st.st_mode)) {
        a = "501 Cannot RETR. Not a regular file";
        return;
    }
    if (r == -ENOENT || r == -ENOTDIR) {
        // Refused before the preliminary reply: a client truncates its copy
        // on a 150 (RFC 959, 5.4: 1yz means the transfer goes ahead).
        a = "501 Cannot RETR. File not found: \"" + v + "\"";
        return;
    }
    a = "150 Opening data connection for " + p + ".";
    // The reply is already set; with delayed set by the handler, no send start is posted here.
    bool delayed = false;
    if (auto h = OnGetProcessing)
        h(this, c, delayed);
    c->dir_ = TFtpCtrlSocket::Dir::Send;
    c->transfer_ = true;
    c->asciiWire_ = c->asciiType_;
    // The CR LF conversion state starts fresh for this file.
    c->lastWasCr_ = false;
    c->dataSince_ = TFtpCtrlSocket::Clock::now();
    if (!delayed)
        Post(kMsgStartSend, c);
}

// Runs from the posted kMsgStartSend: an upload only continues a passive connection already
// present; a download or listing resets its abort state and starts or awaits the data connection.
void TFtpServer::StartSend(Client* c) {
    if (!c->transfer_)
        return;
    if (c->dir_ == TFtpCtrlSocket::Dir::Recv) {
        // A receive whose passive connection was already there.
        if (c->PassiveConnected)
            DataConnected(c, 0);
        return;
    }
    c->AbortingTransfer = false;
    c->AbortingReason = "Transfer Ok";
    c->sendEnded_ = false;
    c->halfClosed_ = false;
    // Connected passive goes straight on, unconnected passive waits for PasvAccept, and active
    // mode connects out.
    if (c->PassiveMode) {
        if (c->PassiveConnected)
            DataConnected(c, 0);
        else
            c->PassiveStart = true;
    } else {
        ConnectActive(c);
    }
}

// Called when the data connection is up (error 0) or has failed; for an upload it opens the target
// file, for a download it opens the source and sends the first block.
void TFtpServer::DataConnected(Client* c, int error) {
    if (!c->transfer_)
        return;
    TWSocket* d = c->data_.get();
    if (c->dir_ == TFtpCtrlSocket::Dir::Recv) {
        c->DataSessionActive = error == 0;
        c->ByteCount = 0;
        // Handlers are not told about a transfer already marked as aborting.
        if (!c->AbortingTransfer)
            if (auto h = OnStorSessionConnected)
                h(this, c, d, error);
        if (error != 0) {
            c->AbortingTransfer = true;
            c->AbortingReason = "Client data socket connection error: " + std::to_string(error);
            Post(kMsgAbortData, c);
            return;
        }
        // Opened now, so that an empty upload still empties the file.
        if (!c->AbortingTransfer && !OpenForWrite(c)) {
            c->AbortingTransfer = true;
            Post(kMsgAbortData, c);
        }
        return;
    }
    c->DataSessionActive = error == 0;
    if (!c->AbortingTransfer)
        if (auto h = OnRetrSessionConnected)
            h(this, c, d, error);
    if (error != 0) {
        c->AbortingTransfer = true;
        c->AbortingReason = "Client data socket connection error: " + std::to_string(error);
        Post(kMsgAbortData, c);
        return;
    }
    // OpenForRead sets the abort reason itself.
    if (!OpenForRead(c)) {
        c->AbortingTransfer = true;
        Post(kMsgAbortData, c);
        return;
    }
    c->ByteCount = 0;
    // sending_ is what lets DataSent go on to the next block; it is false until here, so a
    // writable event at connect time does nothing.
    c->sending_ = true;
    SendNextBlock(c);
}

// Sends one block: the next slice of an in-memory listing or the next read of the file, converted
// in TYPE A; a zero-length block marks the end and posts the half close. DataSent calls it again
// after each block drains.
void TFtpServer::SendNextBlock(Client* c) {
    if (!c->transfer_ || !c->sending_ || c->AbortingTransfer || c->sendEnded_)
        return;
    std::size_t n = 0;
    const char* data = nullptr;
    if (c->fromMemory_) {
        // Listings go in kDataBlock slices: were it 8192, a 20000-byte listing would go as 8192,
        // 8192 and 3616 bytes, then a 0 ends it.
        n = std::min<std::size_t>(kDataBlock, c->memData_.size() - c->memPos_);
        data = c->memData_.data() + c->memPos_;
        c->memPos_ += n;
    } else if (c->fd_ >= 0) {
        const ssize_t r = ::read(c->fd_, c->block_.data(), c->block_.size());
        if (r < 0) {
            c->AbortingTransfer = true;
            c->AbortingReason = ErrorText(-errno);
            Post(kMsgAbortData, c);
            return;
        }
        n = std::size_t(r);
        data = c->block_.data();
        // In TYPE A the converted buffer is sent while ByteCount counts the file bytes read;
        // lastWasCr_ carries the conversion state from one block to the next.
        if (c->asciiWire_ && n > 0) {
            // TYPE A puts CR LF line ends on the wire (RFC 959, 3.1.1.1).
            c->wire_.clear();
            AsciiToWire(std::string_view(data, n), c->lastWasCr_, c->wire_);
            c->ByteCount += std::int64_t(n);
            c->data_->Send(c->wire_.data(), int(c->wire_.size()));
            return;
        }
    }
    // End of the file or the listing: sendEnded_ stops further reads, and the half close is posted
    // instead of run while a send may still be queued.
    if (n == 0) {
        c->sendEnded_ = true;
        Post(kMsgHalfClose, c);
        return;
    }
    c->ByteCount += std::int64_t(n);
    c->data_->Send(data, int(n));
}

// Called when the data socket has drained a send: it tells the data-sent handler, then sends the
// next block or, after the end, closes our side.
void TFtpServer::DataSent(Client* c, int error) {
    // A socket reports room to write as soon as it connects: only a send
    // of ours that drained moves the transfer on.
    if (!c->transfer_ || !c->sending_ || c->dir_ != TFtpCtrlSocket::Dir::Send)
        return;
    c->dataSince_ = TFtpCtrlSocket::Clock::now();
    if (!c->AbortingTransfer)
        if (auto h = OnRetrDataSent)
            h(this, c, c->data_.get(), error);
    if (error != 0) {
        c->AbortingTransfer = true;
        c->AbortingReason = "Send: error #" + std::to_string(error);
        Post(kMsgAbortData, c);
        return;
    }
    // After the last block only the close remains; HalfClose itself waits while bytes are still
    // queued.
    if (c->halfClosed_ || c->sendEnded_) {
        if (c->sendEnded_ && !c->halfClosed_)
            HalfClose(c);
        return;
    }
    SendNextBlock(c);
}

// Closes the data connection once every queued byte is with the system; otherwise it returns, and
// DataSent calls it again later.
void TFtpServer::HalfClose(Client* c) {
    if (!c->transfer_ || c->halfClosed_)
        return;
    if (!c->data_->AllSent())
        return; // DataSent comes back here once the rest went out
    c->halfClosed_ = true;
    // The passive port goes back to the pool as soon as the data is handed over.
    ReleasePasvPort(c);
    // Our side is done once everything is handed over: the close is
    // graceful (the system still delivers the rest, then the end of
    // stream), and the final reply goes now, whatever the client does with
    // its end (RFC 959 lets it read the reply before it closes).
    c->data_->Close();
}

// Reads what the data socket has and, during an upload, writes it to the file; the read happens in
// every state, so data arriving outside an upload is consumed and dropped.
void TFtpServer::DataReadable(Client* c) {
    TWSocket* d = c->data_.get();
    const int n = d->Receive(c->block_.data(), int(c->block_.size()));
    if (n <= 0 || !c->transfer_ || c->dir_ != TFtpCtrlSocket::Dir::Recv || c->AbortingTransfer)
        return;
    c->dataSince_ = TFtpCtrlSocket::Clock::now();
    // The handler sees the raw wire bytes, before any conversion.
    if (auto h = OnStorDataAvailable)
        h(this, c, d, c->block_.data(), n, 0);
    // The file is normally open since DataConnected; this opens it when data arrives with none
    // open.
    if (c->fd_ < 0 && !c->FilePath.empty() && !OpenForWrite(c)) {
        c->AbortingTransfer = true;
        Post(kMsgAbortData, c);
        return;
    }
    // ByteCount counts wire bytes, before TYPE A conversion.
    c->ByteCount += n;
    const char* p = c->block_.data();
    std::size_t left = std::size_t(n);
    if (c->asciiWire_) {
        // TYPE A: the file gets this system's LF line ends.
        c->wire_.clear();
        AsciiFromWire(std::string_view(p, left), c->crPending_, c->wire_);
        p = c->wire_.data();
        left = c->wire_.size();
    }
    // WriteAll has already posted the abort on failure.
    if (!WriteAll(c, p, left))
        return;
}

// Writes the whole buffer, looping over short writes and retrying EINTR; any other error marks the
// abort, posts it and returns false. It stops early when fd_ is closed.
bool TFtpServer::WriteAll(Client* c, const char* p, std::size_t left) {
    while (left > 0 && c->fd_ >= 0) {
        const ssize_t w = ::write(c->fd_, p, left);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            c->AbortingTransfer = true;
            c->AbortingReason = ErrorText(-errno);
            Post(kMsgAbortData, c);
            return false;
        }
        p += w;
        left -= std::size_t(w);
    }
    return true;
}

// Ends a transfer when its data connection closes or fails: it drains leftover upload bytes,
// resets the per-transfer state, closes the file and sends the final reply; an upload's success
// reply waits one loop turn to see whether the control connection ended as well.
void TFtpServer::DataClosed(Client* c, int error) {
    if (!c->transfer_)
        return;
    // Bytes the peer sent before its close are still taken.
    if (c->dir_ == TFtpCtrlSocket::Dir::Recv && !c->AbortingTransfer && c->data_->State() == wsConnected)
        while (c->data_->RcvdCount() > 0 && !c->AbortingTransfer) {
            const long long before = c->ByteCount;
            DataReadable(c);
            if (c->ByteCount == before)
                break;
        }
    // transfer_ goes false first, so a late socket event or a call from a handler returns at the
    // top.
    c->transfer_ = false;
    c->sending_ = false;
    const auto dir = c->dir_;
    c->dir_ = TFtpCtrlSocket::Dir::None;
    const bool ended = c->sendEnded_;
    ReleasePasvPort(c);
    c->DataSessionActive = c->PassiveStart = c->PassiveConnected = false;
    c->RestartPos = 0;
    // Back to the default data port with portReady_ false: each transfer needs its own PORT or
    // PASV.
    c->DataPort = "ftp-data";
    c->portReady_ = false;
    if (dir == TFtpCtrlSocket::Dir::Recv && c->fd_ >= 0) {
        // A CR held back at the very end of a TYPE A upload is written out now.
        if (c->asciiWire_ && c->crPending_ && !c->AbortingTransfer) {
            std::string rest;
            AsciiFromWireEnd(c->crPending_, rest);
            WriteAll(c, rest.data(), rest.size());
        }
        // Some file systems report a failed write only at the close.
        const int fd = c->fd_;
        // fd_ is cleared before the close so CloseFile below does not close it again.
        c->fd_ = -1;
        if (::close(fd) != 0 && !c->AbortingTransfer) {
            c->AbortingTransfer = true;
            c->AbortingReason = ErrorText(-errno);
        }
    }
    CloseFile(c);
    if (c->data_->State() != wsClosed)
        c->data_->Close();
    // An abort whose reason is empty ends without any reply.
    if (c->AbortingTransfer && c->AbortingReason.empty())
        return;
    TWSocket* d = c->data_.get();
    if (dir == TFtpCtrlSocket::Dir::Recv) {
        if (!c->AbortingTransfer && error == 0 && ControlEnded(c)) {
            // The client went away without a word: a killed client's system
            // closes both connections, and an end of data alone does not
            // tell that the file arrived whole.
            c->AbortingTransfer = true;
            c->AbortingReason = "the client closed the control connection";
        }
        // The handler may remove the client, so its ID is kept and FindClient confirms c still
        // exists before c is used.
        const std::uint64_t id = c->ID;
        if (auto h = OnStorSessionClosed)
            h(this, c, d, error);
        if (FindClient(id) != c)
            return;
        if (c->AbortingTransfer) {
            SendAnswer(c, "426 Connection closed; " + c->AbortingReason + ".");
        } else if (error != 0) {
            SendAnswer(c, "426 Connection closed; transfer aborted. Error #" + std::to_string(error));
        } else {
            // The end of a killed client's control connection may come a
            // moment after its data connection's: the verdict waits one turn
            // of the loop, and no command of the client is read meanwhile.
            HoldReply(c, c->uniqueMode_ ? "250 '" + c->FileName + "': file created."
                                        : std::string("226 File received ok"),
                      1000, false);
            c->verdictPending_ = true;
            Post(kMsgVerdict, c);
        }
        return;
    }
    // Download replies: aborts and errors give 501, a close before the last block gives 426, and
    // only a transfer that reached its end gets 226.
    if (c->AbortingTransfer)
        SendAnswer(c, "501 Cannot RETR. " + c->AbortingReason);
    else if (error != 0)
        SendAnswer(c, "501 Cannot RETR. Error #" + std::to_string(error));
    else if (!ended)
        // The client went away before the end: that is no success.
        SendAnswer(c, "426 Connection closed; transfer aborted.");
    else
        SendAnswer(c, "226 File sent ok");
    if (auto h = OnRetrSessionClosed)
        h(this, c, d, error);
}

// Tells whether the control connection has ended: it is not connected, or a non-blocking one-byte
// peek reads end of stream or fails with a real error. MSG_PEEK leaves any pending command bytes
// in place.
bool TFtpServer::ControlEnded(Client* c) {
    if (c->State() != wsConnected)
        return true;
    char b = 0;
    const ssize_t n = ::recv(int(c->HSocket()), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The abort runs later from the loop through the posted message, not inside the caller.
void TFtpServer::AbortData(Client* c) {
    Post(kMsgAbortData, c);
}

// ---- listings --------------------------------------------------------------

void TFtpServer::CmdList(Client* c, const std::string& p, std::string& a) {
    // kind 0 is the ls-style LIST format, 1 plain names for NLST, 2 MLSD facts.
    Listing(c, p, 0, a);
}
void TFtpServer::CmdNlst(Client* c, const std::string& p, std::string& a) {
    Listing(c, p, 1, a);
}
void TFtpServer::CmdMlsd(Client* c, const std::string& p, std::string& a) {
    Listing(c, p, 2, a);
}

// Builds the whole listing in memory before the 150, then sends it from memData_ like a file; an
// empty result still sends one "not found" line.
void TFtpServer::Listing(Client* c, const std::string& params, int kind, std::string& a) {
    if (!HasDataPort(c, a))
        return;
    CloseFile(c);
    std::string rest = TrimBlanks(params);
    bool hidden = false;
    // Options in the style of ls ("-la", "-a"): an "a" shows hidden entries.
    if (!rest.empty() && rest[0] == '-') {
        // Only the first word is options: "-la docs" gives opts "-la", hidden on, and rest "docs";
        // "-l" alone leaves rest empty.
        const std::size_t end = rest.find_first_of(" \t");
        const std::string opts = rest.substr(0, end);
        hidden = opts.find_first_of("aA") != std::string::npos;
        rest = end == std::string::npos ? std::string() : TrimBlanks(rest.substr(end));
    }
    ServedRoot root(c->HomeDir);
    std::vector<FtpDirEntry> entries;
    std::string pattern; // the path searched, for " not found"
    int r = 0;
    if (rest.empty()) {
        pattern = c->Directory;
        r = root.List(c->Directory, hidden, entries);
    } else {
        std::string v;
        if (!Virtual(c, rest, v)) {
            a = "451 Failed: Invalid path.";
            return;
        }
        const char last = rest.back();
        const std::size_t slash = v.rfind('/');
        const std::string leaf = v.substr(slash + 1);
        // A trailing slash, or the root itself, lists that folder's contents.
        if (last == '/' || last == '\\' || v == "/") {
            pattern = AsDirectory(v);
            r = root.List(v, hidden, entries);
        } else if (leaf.find_first_of("*?[") != std::string::npos) {
            // A slash at position 0 makes the parent "/" instead of an empty string.
            const std::string parent = slash == 0 ? std::string("/") : v.substr(0, slash);
            pattern = v;
            std::vector<FtpDirEntry> all;
            r = root.List(parent, hidden, all);
            for (auto& e : all)
                if (::fnmatch(leaf.c_str(), e.name.c_str(), FNM_PERIOD) == 0)
                    entries.push_back(std::move(e));
        } else {
            pattern = v;
            FtpDirEntry e;
            // A plain name describes just that entry, unless it is a folder.
            r = root.Describe(v, leaf, e);
            if (r == 0 && e.isDir) {
                // A folder's name lists what it holds, as every client
                // expects (RFC 3659, 7.1 for MLSD).
                pattern = AsDirectory(v);
                r = root.List(v, hidden, entries);
            } else if (r == 0) {
                entries.push_back(std::move(e));
            }
        }
    }
    if (EscapesRoot(r)) {
        a = "451 Failed: Permission denied.";
        return;
    }
    // A missing path is no error: it leaves the list empty, which gives the "not found" line
    // below.
    if (r != 0 && r != -ENOENT && r != -ENOTDIR) {
        a = "451 Failed: " + ErrorText(r) + ".";
        return;
    }
    std::tm now{};
    const std::time_t t = std::time(nullptr);
    localtime_r(&t, &now);
    // Only MLSD reports the session's permissions; LIST and NLST do not use them.
    const unsigned perms = kind == 2 ? SessionPerms(c) : kFtpPermAll;
    std::string out;
    for (const FtpDirEntry& e : entries) {
        // LIST lines get the current year, which FormatListLine receives with each entry.
        if (kind == 0)
            out += FormatListLine(e, now.tm_year + 1900);
        else if (kind == 1)
            out += e.name + "\r\n";
        else
            out += FormatFacts(e, perms) + "\r\n";
    }
    if (out.empty())
        out = pattern + " not found\r\n";
    // OnAlterDirectory may rewrite the finished text; the flag tells it whether this is the LIST
    // format.
    if (auto h = OnAlterDirectory)
        h(this, c, out, kind == 0);
    c->memData_ = std::move(out);
    c->memPos_ = 0;
    c->fromMemory_ = true;
    c->HasOpenedFile = true;
    // FilePath is cleared and fromMemory_ set, so OpenForRead opens no file and SendNextBlock
    // reads memData_.
    c->FilePath.clear();
    c->dir_ = TFtpCtrlSocket::Dir::Send;
    c->transfer_ = true;
    a = "150 Opening data connection for directory list.";
    // Unlike RETR, a listing offers no OnGetProcessing delay.
    Post(kMsgStartSend, c);
}

// MLST: answers on the control connection with one fact line for the named entry, or for the
// current folder when no argument is given; no data connection is used.
void TFtpServer::CmdMlst(Client* c, const std::string& p, std::string& a) {
    std::string v;
    const std::string arg = TrimBlanks(p);
    if (!Virtual(c, arg, v)) {
        a = "550 '" + p + "': no such file or directory.";
        return;
    }
    FtpDirEntry e;
    const std::size_t slash = v.rfind('/');
    // Without an argument the entry is named "."; a path that ends at the root gives an empty
    // leaf, which is passed as "/".
    const std::string name = arg.empty() ? std::string(".") : v.substr(slash + 1);
    if (ServedRoot(c->HomeDir).Describe(v, name.empty() ? std::string("/") : name, e) != 0) {
        a = "550 '" + p + "': no such file or directory.";
        return;
    }
    // Multi-line reply: a 250- first line, the fact line indented by one space, then 250 END.
    a = "250-Listing " + p + "\r\n " + FormatFacts(e, SessionPerms(c)) + "\r\n250 END";
}

} // namespace qordex::ftp
