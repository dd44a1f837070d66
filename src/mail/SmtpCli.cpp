// The MIME layer of the SMTP client: the text body in its transfer
// encoding, the owner's OnGetData lines, and the attachments as Base64 parts
// of a multipart/mixed message, handed to the engine's line pump one line
// per call.

#include "base/Text.h"
#include "mail/SmtpProt.h"
#include "mail/SmtpText.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <streambuf>
#include <unistd.h>

namespace qordex::mail {
namespace {

// An attachment's bytes straight from its descriptor.  A failed read
// throws, which marks the stream bad: a file that cannot be read to its
// end must not pass for a shorter one.
class AttachmentBuf : public std::streambuf {
public:
    // Takes over the descriptor; the destructor closes it, so each buffer owns exactly one open
    // file.
    explicit AttachmentBuf(int fd) : fd_(fd) {}
    ~AttachmentBuf() override { ::close(fd_); }

protected:
    // Refills the 64 KiB buffer with one read, retrying when a signal interrupts it: 0 bytes means
    // end of file, and a negative count throws. The stream catches that throw and sets badbit,
    // which TriggerGetData checks.
    int_type underflow() override {
        ssize_t n;
        do
            n = ::read(fd_, buf_, sizeof buf_);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            throw SmtpException("read failed");
        if (n == 0)
            return traits_type::eof();
        setg(buf_, buf_, buf_ + n);
        return traits_type::to_int_type(buf_[0]);
    }

private:
    int fd_;
    char buf_[64 * 1024];
};

class AttachmentStream : public std::istream {
public:
    // The base is built before buf_ exists, so it starts with no buffer, which sets badbit. rdbuf
    // then attaches buf_ and clears that state.
    explicit AttachmentStream(int fd) : std::istream(nullptr), buf_(fd) { rdbuf(&buf_); }

private:
    AttachmentBuf buf_;
};

// Gives nullptr when the file cannot be opened; StartNextFile turns that into an exception.
// O_CLOEXEC keeps the descriptor out of child processes.
std::unique_ptr<std::istream> OpenAttachment(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::make_unique<AttachmentStream>(fd);
}

} // namespace

TSmtpCli::TSmtpCli() = default;

TSmtpCli::~TSmtpCli() = default;

// Entries are trimmed and blank ones skipped. A name with CR, LF or NUL, or one that is not a
// regular file, throws and stops the loop at that entry.
void TSmtpCli::SetEmailFiles(const std::vector<std::string>& v) {
    emailFiles_.clear();
    for (const std::string& entry : v) {
        std::string name = Trim(entry);
        if (name.empty())
            continue;
        if (HasLineBreakOrNul(name))
            throw SmtpException("File name holds CR, LF or NUL");
        std::error_code ec;
        if (!std::filesystem::is_regular_file(name, ec))
            throw SmtpException("File not found '" + name + "'");
        emailFiles_.push_back(std::move(name));
    }
}

void TSmtpCli::CheckMessage() const {
    TCustomSmtpClient::CheckMessage();
    for (const std::string& name : emailFiles_)
        if (HasLineBreakOrNul(name))
            throw SmtpException("File name holds CR, LF or NUL");
}

// The MIME state is rebuilt before the engine's Data starts the line pump, so TriggerGetData
// starts from the preamble, the text and the first file.
void TSmtpCli::Data() {
    if (State() != smtpReady && State() != smtpInternalReady)
        throw SmtpException("SMTP component not ready");
    if (!Connected())
        throw SmtpException("SMTP component not connected");
    CheckMessage();
    PrepareMimeParts();
    TCustomSmtpClient::Data();
}

void TSmtpCli::Abort() {
    TCustomSmtpClient::Abort();
}

void TSmtpCli::CloseTransfer() {
    file_.reset();
}

// Resets every cursor of the pump. textPos_ is nonzero while the joined text still has lines to
// hand out, and 0 once it has none.
void TSmtpCli::PrepareMimeParts() {
    attachmentBytes_ = 0;
    bodyFlag_ = true;
    fileIndex_ = 0;
    bodyLine_ = 0;
    file_.reset();
    bodyEncoding_ = DefaultEncoding();
    queue_.clear();
    queueAt_ = 0;
    text_.clear();
    // Lines are joined with CRLF, e.g. {"a", "b"} becomes "a\r\nb".
    for (std::size_t i = 0; i < mailMessage_.size(); ++i) {
        if (i > 0)
            text_ += "\r\n";
        text_ += mailMessage_[i];
    }
    textPos_ = text_.empty() ? 0 : 1;
    // A 7bit or 8bit body that BodyNeedsQuotedPrintable rejects is sent as quoted-printable
    // instead.
    if (textPos_ != 0 && (bodyEncoding_ == smtpEnc7bit || bodyEncoding_ == smtpEnc8bit) &&
        BodyNeedsQuotedPrintable(text_, Allow8bitChars()))
        bodyEncoding_ = smtpEncQuotedPrintable;
    // Without attachments the message stays single-part and no boundary is used.
    if (emailFiles_.empty()) {
        boundary_.clear();
        return;
    }
    // A text sent as it is (7bit, 8bit) must not hold a delimiter line; the
    // encoded forms cannot ("=" is escaped, Base64 has no "-").
    const bool rawText = bodyEncoding_ == smtpEnc7bit || bodyEncoding_ == smtpEnc8bit;
    // A boundary is redrawn when it occurs in a raw text or OnCheckBoundary reports a clash. After
    // kBoundaryTries draws the loop ends with the last boundary drawn.
    for (int attempt = 0; attempt < kBoundaryTries; ++attempt) {
        boundary_ = NewMultipartBoundary();
        bool clash = rawText && TextHoldsBoundary(text_, boundary_);
        if (!clash && OnCheckBoundary)
            OnCheckBoundary(this, boundary_, clash);
        if (!clash)
            break;
    }
    // The preamble is queued, so TriggerGetData hands it out before any text line.
    queue_ = MultipartPreamble(boundary_, ContentType(), CharSet(), bodyEncoding_);
}

// The Content-Type header line is rewritten with the boundary and body encoding before the
// engine's handler sees it.
void TSmtpCli::TriggerHeaderLine(std::string& line, int size) {
    line = RewriteContentTypeLine(line, boundary_, bodyEncoding_);
    TCustomSmtpClient::TriggerHeaderLine(line, size);
}

// The handler is copied first, so it may replace itself while it runs.
void TSmtpCli::TriggerAttachContentType(int fileNumber, std::string& fileName,
                                        std::string& contentType) {
    if (auto h = OnAttachContentType)
        h(this, fileNumber, fileName, contentType);
}

void TSmtpCli::TriggerAttachHeader(int fileNumber, const std::string& fileName,
                                   std::vector<std::string>& lines) {
    if (auto h = OnAttachHeader)
        h(this, fileNumber, fileName, lines);
}

// After the last file, an empty line and the closing delimiter "--boundary--" are queued.
void TSmtpCli::MoveToNextFile() {
    ++fileIndex_;
    if (fileIndex_ >= emailFiles_.size()) {
        queue_.emplace_back();
        queue_.push_back("--" + boundary_ + "--");
    }
}

void TSmtpCli::AbortFromBody(bool& more) {
    file_.reset();
    more = false;
    Abort();
}

// One line per call, in this order: queued lines, the text body, the owner's OnGetData lines, the
// current file's Base64 lines, then the next file's start. more stays untouched until nothing is
// left.
void TSmtpCli::TriggerGetData(int, std::string& line, int maxLen, bool& more) {
    if (queueAt_ < queue_.size()) {
        line = std::move(queue_[queueAt_++]);
        // When the queue is drained it is emptied, so the next assignment to queue_ starts again
        // at index 0.
        if (queueAt_ == queue_.size()) {
            queue_.clear();
            queueAt_ = 0;
        }
        return;
    }
    while (bodyFlag_) {
        if (textPos_ > 0) {
            line = NextTextBodyLine(text_, textPos_, bodyEncoding_, WrapMessageText());
            return;
        }
        ++bodyLine_;
        bool handed = true;
        line.clear();
        // The owner's handler may free the component, so the method returns at once if it did.
        const TLife life = Alive().Life();
        TCustomSmtpClient::TriggerGetData(bodyLine_, line, maxLen, handed);
        if (life.Dead())
            return;
        if (handed)
            return;
        // The handler reported no more lines, so the loop ends and the attachments start in this
        // same call.
        bodyFlag_ = false;
    }
    if (file_) {
        bool fileMore = false;
        line = EncodeBase64FileLine(*file_, fileMore);
        // Counts the decoded bytes of each Base64 line.
        attachmentBytes_ += Base64DataBytes(line);
        // A read failure inside the stream shows only as badbit, so a truncated file fails the
        // message here instead of passing as shorter.
        if (file_->bad())
            throw SmtpException("Read error in '" + emailFiles_[fileIndex_] + "'");
        if (!fileMore) {
            file_.reset();
            MoveToNextFile();
        }
        return;
    }
    // The line handed for this call stays empty; the part header then comes from the queue on the
    // calls that follow.
    if (fileIndex_ < emailFiles_.size()) {
        StartNextFile(line, more);
        return;
    }
    more = false;
}

void TSmtpCli::StartNextFile(std::string& line, bool& more) {
    line.clear();
    const int idx = int(fileIndex_);
    const std::string path = emailFiles_[fileIndex_];
    const TLife life = Alive().Life();

    TSmtpBeforeOpenFileAction before = smtpBeforeOpenFileNone;
    // Fire returns false when the handler freed the component.
    if (!Fire(Alive(), OnBeforeFileOpen, this, idx, path, before))
        return;
    if (before == smtpBeforeOpenFileNext) {
        MoveToNextFile();
        return;
    }
    if (before == smtpBeforeOpenFileAbort) {
        AbortFromBody(more);
        return;
    }

    TSmtpAfterOpenFileAction after = smtpAfterOpenFileNone;
    // If the open fails and no OnAfterFileOpen is assigned, the error propagates. Otherwise the
    // handler sees the exception and picks an action, and choosing none rethrows.
    try {
        file_ = OpenAttachment(path);
        if (!file_)
            throw SmtpException("Cannot open file '" + path + "'");
    } catch (const std::exception& e) {
        auto h = OnAfterFileOpen;
        if (!h)
            throw;
        h(this, idx, path, &e, after);
        if (life.Dead())
            return;
        if (after == smtpAfterOpenFileNone)
            throw;
    }
    // After a successful open the handler is called with a null error and may still skip, retry or
    // abort.
    if (file_ && after == smtpAfterOpenFileNone &&
        !Fire(Alive(), OnAfterFileOpen, this, idx, path, nullptr, after))
        return;
    switch (after) {
    case smtpAfterOpenFileNext:
        file_.reset();
        MoveToNextFile();
        return;
    case smtpAfterOpenFileRetry:
        file_.reset(); // the next call tries the same file again
        return;
    case smtpAfterOpenFileAbort:
        AbortFromBody(more);
        return;
    case smtpAfterOpenFileNone:
        break;
    }

    std::string name = FileNameOnly(path);
    std::string contentType = ContentTypeForFile(name);
    TriggerAttachContentType(idx, name, contentType);
    if (life.Dead())
        return;
    // The check comes after TriggerAttachContentType because its handler may change the name and
    // type.
    if (HasLineBreakOrNul(name) || HasLineBreakOrNul(contentType))
        throw SmtpException("Attachment name or type holds CR, LF or NUL");
    queue_ = AttachmentPartHeader(boundary_, name, contentType, Allow8bitChars(), FoldHeaders(),
                                  bodyEncoding_, CharSet());
    queueAt_ = 0;
    TriggerAttachHeader(idx, name, queue_);
    if (life.Dead())
        return;
    // The empty line ends the part header before its Base64 body.
    queue_.emplace_back();
}

} // namespace qordex::mail
