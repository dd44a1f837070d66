/*
 * Gives the POP3 client window and the command line their event texts, writes each downloaded
 * message so its name appears only once it is complete, and runs GetAll as a state machine over
 * request-done events. TMessageFile collects lines with CR LF and writes them in 64 KiB batches.
 * Its Commit flushes, fsyncs, closes, then renames the hidden temporary file to its final name
 * without replacing anything. TPop3GetAll::Start opens the folder, installs the client handlers
 * and sends STAT. Each RequestDone then moves step_ from 0 to 1 (UIDL n) to 2 (RETR n) and on to
 * the next message, while OnMessageLine feeds file_. After each log_ call or outside handler, the
 * code checks a life taken from alive_, which the destructor expires, before touching members
 * again.
 */
#include "mail/EmailRead.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace qordex::mail {
namespace {

// Bytes gathered before a message file is written to.
constexpr std::size_t kWriteBatch = 64 * 1024;

std::string ErrnoText(int err) {
    return std::strerror(err);
}

} // namespace

// ---- texts ---------------------------------------------------------------------

std::string Pop3RequestDoneLine(TPop3Request rq, std::uint16_t error) {
    // The request is printed as the number of its enum value.
    return "Request Done Rq=" + std::to_string(int(rq)) + " Error=" + std::to_string(error);
}

std::string StatDoneText(const TCustomPop3Cli& p) {
    return "Stat ok, " + std::to_string(p.MsgCount()) + " messages " + std::to_string(p.MsgSize()) +
           " bytes";
}

std::string ListDoneText(const TCustomPop3Cli& p) {
    return "List ok, " + std::to_string(p.MsgNum()) + " message " + std::to_string(p.MsgSize()) +
           " bytes";
}

std::string LastDoneText(const TCustomPop3Cli& p) {
    return "Last = " + std::to_string(p.MsgNum());
}

std::string ListLineText(const TCustomPop3Cli& p) {
    return "MsgNum = " + std::to_string(p.MsgNum()) + " " +
           "MsgSize = " + std::to_string(p.MsgSize()) + " " + "Line = '" + p.LastResponse() + "'";
}

std::string UidlLineText(const TCustomPop3Cli& p) {
    return "MsgNum = " + std::to_string(p.MsgNum()) + " " + "MsgUidl = " + p.MsgUidl() + "'";
}

std::string MessageBeginText(const TCustomPop3Cli& p) {
    return "*** Message " + std::to_string(p.MsgNum()) + " begin ***";
}

std::string MessageEndText(const TCustomPop3Cli& p) {
    return "*** Message " + std::to_string(p.MsgNum()) + " end ***";
}

// ---- message files ----------------------------------------------------------------

int OpenMessageFolder(const std::string& path, std::string& error) {
    // An empty path stands for the working directory.
    const std::string dir = path.empty() ? "." : path;
    // O_DIRECTORY refuses anything but a directory; the descriptor keeps later names resolving in
    // this same folder.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        error = "Cannot open folder \"" + path + "\": " + ErrnoText(errno);
    return fd;
}

bool MessageNameTaken(int dirFd, const std::string& name) {
    struct stat st {};
    // Links are not followed, so a dangling link counts; any error other than ENOENT (EACCES, say)
    // also counts as taken, which skips that message instead of writing it.
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

TMessageFile::TMessageFile(int dirFd, int fd, std::string tempName)
    : dirFd_(dirFd), fd_(fd), tempName_(std::move(tempName)) {}

TMessageFile::~TMessageFile() {
    Discard();
}

std::unique_ptr<TMessageFile> TMessageFile::Create(int dirFd, std::string& error) {
    // Seeded once and shared by every call in the process.
    static std::mt19937 gen{std::random_device{}()};
    // Only EEXIST leads to another try, at most 100 in all; any other error ends at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        // A name such as ".Msg-0000abcd.part": hidden by its leading dot, and 18 characters fit
        // the 32-byte buffer.
        std::snprintf(name, sizeof name, ".Msg-%08x.part", unsigned(gen()));
        const int fd =
            ::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return std::unique_ptr<TMessageFile>(new TMessageFile(dirFd, fd, name));
        if (errno != EEXIST) {
            error = "Cannot create a file in the folder: " + ErrnoText(errno);
            return nullptr;
        }
    }
    error = "Cannot create a file in the folder: no free temporary name";
    return nullptr;
}

std::unique_ptr<TMessageFile> TMessageFile::OpenDirect(const std::string& path,
                                                       std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "Cannot open \"" + path + "\": " + ErrnoText(errno);
        return nullptr;
    }
    // With dirFd -1 and no temporary name, Commit skips fsync and rename, and Discard unlinks
    // nothing.
    return std::unique_ptr<TMessageFile>(new TMessageFile(-1, fd, {}));
}

// Writes the whole buffer, retrying short writes and EINTR; a write of zero bytes is recorded as
// ENOSPC. failed_ stays set, and the buffer is cleared either way.
bool TMessageFile::Flush() {
    std::size_t at = 0;
    while (!failed_ && at < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed_ = true;
            writeErrno_ = n < 0 ? errno : ENOSPC;
        } else
            at += std::size_t(n);
    }
    buffer_.clear();
    return !failed_;
}

bool TMessageFile::WriteLine(std::string_view line) {
    // done_ is set by Commit or Discard, so later lines are refused.
    if (failed_ || done_)
        return false;
    buffer_ += line;
    buffer_ += "\r\n";
    if (buffer_.size() >= kWriteBatch)
        return Flush();
    return true;
}

bool TMessageFile::Commit(const std::string& name, bool replace, std::string& error, bool* exists) {
    if (exists)
        *exists = false;
    if (done_) {
        error = "The file was already closed";
        return false;
    }
    errno = 0;
    bool written = Flush();
    // A message is on the disk before it takes its name (a crash then
    // leaves a hidden temporary file, never a cut message under the name).
    if (written && dirFd_ >= 0 && ::fsync(fd_) != 0) {
        written = false;
        writeErrno_ = errno;
    }
    // fd_ is cleared before closing, so Discard never closes this descriptor a second time.
    const int fd = fd_;
    fd_ = -1;
    // A close error is recorded only when writing had succeeded, keeping the first cause in
    // writeErrno_.
    if (::close(fd) != 0 && written) {
        written = false;
        writeErrno_ = errno;
    }
    if (!written) {
        // EIO is used when no errno was recorded.
        error = "Cannot write the file: " + ErrnoText(writeErrno_ ? writeErrno_ : EIO);
        Discard();
        return false;
    }
    if (dirFd_ < 0) {
        done_ = true;
        return true;
    }
    int rc;
    if (replace) {
        rc = ::renameat(dirFd_, tempName_.c_str(), dirFd_, name.c_str());
    } else {
        // RENAME_NOREPLACE fails with EEXIST when anything stands under the name.
        rc = ::renameat2(dirFd_, tempName_.c_str(), dirFd_, name.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without an exclusive rename: a link is exclusive too.
            rc = ::linkat(dirFd_, tempName_.c_str(), dirFd_, name.c_str(), 0);
            if (rc == 0)
                ::unlinkat(dirFd_, tempName_.c_str(), 0);
        }
    }
    if (rc != 0) {
        const int err = errno;
        // Only EEXIST sets exists, so the caller can tell "already there" from a real failure.
        if (exists)
            *exists = err == EEXIST;
        error = "Cannot name the file \"" + name + "\": " + ErrnoText(err);
        // done_ is still false here, so Discard deletes the temporary file.
        Discard();
        return false;
    }
    done_ = true;
    return true;
}

// Can be called repeatedly: done_ makes the unlink happen at most once, and after a successful
// Commit only fd_ is looked at.
void TMessageFile::Discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!done_) {
        done_ = true;
        if (dirFd_ >= 0)
            ::unlinkat(dirFd_, tempName_.c_str(), 0);
    }
}

// ---- GetAll -------------------------------------------------------------------------

TPop3GetAll::TPop3GetAll(TCustomPop3Cli& pop3, Log log) : pop3_(pop3), log_(std::move(log)) {}

// Expiring first lets a callback still on the stack see the object as gone; file_ is dropped
// before the folder descriptor it unlinks through is closed.
TPop3GetAll::~TPop3GetAll() {
    alive_.Expire();
    file_.reset();
    CloseFolder();
}

void TPop3GetAll::CloseFolder() {
    if (dirFd_ >= 0)
        ::close(dirFd_);
    dirFd_ = -1;
}

void TPop3GetAll::Start(const std::string& folder) {
    file_.reset();
    CloseFolder();
    std::string error;
    dirFd_ = OpenMessageFolder(folder, error);
    if (dirFd_ < 0)
        throw std::runtime_error(error);
    step_ = 0;
    // The handlers stay installed after Stop; running_ makes RequestDone ignore later events.
    pop3_.OnRequestDone = [this](TCustomPop3Cli*, TPop3Request, std::uint16_t e) {
        RequestDone(e);
    };
    // Begin and end events are cleared so only message lines reach the file.
    pop3_.OnMessageBegin = nullptr;
    pop3_.OnMessageEnd = nullptr;
    pop3_.OnMessageLine = [this](TCustomPop3Cli* p) {
        // Lines with no file_ open are dropped; a failed write is not checked here but surfaces at
        // Commit through failed_.
        if (file_)
            file_->WriteLine(p->LastResponse());
    };
    running_ = true;
    // If STAT cannot be sent, Start undoes its state and rethrows.
    try {
        pop3_.Stat();
    } catch (...) {
        running_ = false;
        CloseFolder();
        throw;
    }
}

// running_ is cleared and file_ dropped, so an uncommitted message is deleted, before OnFinished
// runs; the handler sees Running() false.
void TPop3GetAll::Stop(bool ok, const std::string& error, bool fileError) {
    running_ = false;
    file_.reset();
    CloseFolder();
    // The handler is copied so it stays valid even if it reassigns OnFinished.
    if (auto h = OnFinished)
        h(ok, error, fileError);
}

void TPop3GetAll::RequestDone(std::uint16_t error) {
    if (!running_)
        return;
    // Taken before the first log_ call, since that call may destroy this object.
    const TLife life = alive_.Life();
    if (error != 0) {
        // Dropping the open file deletes the partial message.
        file_.reset(); // a cut message leaves no file
        log_("Error " + pop3_.ErrorMessage());
        if (life.Alive())
            Stop(false, pop3_.ErrorMessage());
        return;
    }
    try {
        switch (step_) {
        case 0:
            // Messages are numbered from 1; UIDL for the current number leads to step 1.
            if (pop3_.MsgCount() > 0) {
                pop3_.SetMsgNum(1);
                step_ = 1;
                pop3_.Uidl();
            } else {
                log_("No message to download.");
                if (life.Alive())
                    Stop(true, {});
            }
            return;
        case 1: {
            const std::string num = std::to_string(pop3_.MsgNum());
            std::string why;
            // An empty name means the unique id gave no usable file name, and `why` says why.
            fileName_ = Pop3MessageFileName(pop3_.MsgUidl(), &why);
            if (fileName_.empty()) {
                const std::string text = "Message " + num + ": " + why;
                log_("Error " + text);
                if (life.Alive())
                    Stop(false, text);
                return;
            }
            // A message already in the folder gets no RETR, so a second run fetches only what is
            // missing.
            if (MessageNameTaken(dirFd_, fileName_)) {
                log_("Message " + num + " already here");
                if (life.Alive())
                    NextMessage();
                return;
            }
            log_("Message " + num);
            if (life.Dead())
                return;
            std::string fileError;
            file_ = TMessageFile::Create(dirFd_, fileError);
            if (!file_) {
                log_("Error " + fileError);
                if (life.Alive())
                    Stop(false, fileError, true);
                return;
            }
            step_ = 2;
            pop3_.Retr();
            return;
        }
        case 2: {
            std::string fileError;
            bool exists = false;
            // Commit never replaces anything; exists reports a name that appeared between the
            // check and now.
            const bool saved = file_ && file_->Commit(fileName_, false, fileError, &exists);
            file_.reset();
            // A message found under its name counts as saved, and the chain goes on.
            if (!saved && exists) {
                // Another download put it there meanwhile: it is here all the same.
                log_("Message " + std::to_string(pop3_.MsgNum()) + " already here");
            } else if (!saved) {
                log_("Error " + fileError);
                if (life.Alive())
                    Stop(false, fileError, true);
                return;
            }
            if (life.Alive())
                NextMessage();
            return;
        }
        default:
            // Reached only for a step_ outside 0 to 2.
            log_("Invalid state");
            if (life.Alive())
                Stop(false, "Invalid state");
            return;
        }
    } catch (const std::exception& e) {
        // The next command could not be sent (the connection is gone, say).
        if (life.Dead())
            return;
        log_(std::string("Error ") + e.what());
        if (life.Alive())
            Stop(false, e.what());
    }
}

void TPop3GetAll::NextMessage() {
    // With MsgCount 3, messages 1 and 2 lead to the next UIDL, and after message 3 the chain logs
    // "Finished".
    if (pop3_.MsgNum() < pop3_.MsgCount()) {
        pop3_.SetMsgNum(pop3_.MsgNum() + 1);
        step_ = 1;
        pop3_.Uidl();
        return;
    }
    const TLife life = alive_.Life();
    log_("Finished");
    if (life.Alive())
        Stop(true, {});
}

} // namespace qordex::mail
