/*
 * Opens input files and writes output files so that a failed run leaves the old file as it was,
 * then runs the encoder or decoder between the two streams. TReplacingFile resolves a symbolic
 * link to its target. It writes into a hidden sibling created by mkstemp, and that sibling
 * replaces the target by rename only in Commit. A device or pipe is instead written in place with
 * no temporary file. RunCodecToFile builds the target, optionally reports the temporary path, runs
 * the codec and commits; if anything throws before Commit, the destructor deletes the temporary
 * file.
 */
#include "mail/CodecFiles.h"

#include "mail/UUEnc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qordex::mail {
namespace {

std::string Reason(int err) {
    return std::strerror(err);
}

// The message reads as `what`, the quoted path and the strerror text, e.g. Cannot open file
// "a.txt": No such file or directory.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
    throw ECodecFileError(what + " \"" + path + "\": " + Reason(err));
}

} // namespace

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::ifstream OpenInputFile(const std::string& path) {
    struct stat st {};
    // A directory is reported with EISDIR before the stream tries to open it.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        Fail("Cannot open file", path, EISDIR);
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open())
        Fail("Cannot open file", path, errno ? errno : ENOENT);
    return in;
}

TReplacingFile::TReplacingFile(std::string path) : path_(path), name_(std::move(path)) {
    // Through a symbolic link the file it names is replaced, not the link.
    if (char* real = ::realpath(path_.c_str(), nullptr)) {
        path_ = real;
        std::free(real);
    }
    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        Fail("Cannot create file", name_, EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe (/dev/stdout, /dev/null) is written in place:
        // renaming over it would replace the device itself.
        out_.open(path_, std::ios::out | std::ios::binary | std::ios::trunc);
        if (!out_.is_open())
            Fail("Cannot create file", name_, errno ? errno : EACCES);
        return;
    }
    // The temporary file lives in the target's directory, so the later rename stays within one
    // file system: "/tmp/out.txt" gives "/tmp/.out.txt.XXXXXX", and a bare "out.txt" gives
    // ".out.txt.XXXXXX" in the working directory.
    const std::size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    std::string pattern = dir + "." + base + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        Fail("Cannot create file", name_, errno);
    // mkstemp makes the file private; give it the mode the old file had, or
    // the one a new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // 07777 keeps the permission, setuid, setgid and sticky bits of the replaced file; a new file
    // under umask 022 gets 0644.
    const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~mask);
    (void)::fchmod(fd, mode);
    ::close(fd);
    temp_ = pattern;
    out_.open(temp_, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out_.is_open()) {
        const int err = errno;
        ::unlink(temp_.c_str());
        Fail("Cannot create file", name_, err);
    }
}

// With temp_ empty (a device written in place) the stream is only closed; otherwise an uncommitted
// temporary file is removed and the old file stays.
TReplacingFile::~TReplacingFile() {
    if (!committed_) {
        out_.close();
        if (!temp_.empty())
            ::unlink(temp_.c_str());
    }
}

void TReplacingFile::Commit() {
    // good() before close catches buffered write errors, and fail() after close catches a failing
    // close; either raises "Cannot write file".
    out_.flush();
    const bool ok = out_.good();
    out_.close();
    if (!ok || out_.fail())
        Fail("Cannot write file", name_, errno ? errno : EIO);
    // rename puts the finished file in the target's place in one step; in-place targets have no
    // temp_ and skip it.
    if (!temp_.empty() && std::rename(temp_.c_str(), path_.c_str()) != 0)
        Fail("Cannot create file", name_, errno);
    committed_ = true;
}

void RunCodec(bool encode, int mode, std::istream& source, const std::string& sourceName,
              std::ostream& target) {
    // Encoder errors pass through as thrown; only a decoder's format error is rewrapped with the
    // source name.
    if (encode)
        EncodeStream(source, target, mode);
    else
        try {
            DecodeStream(source, target, mode);
        } catch (const ECodecFormatError& e) {
            throw ECodecFileError("Cannot decode " + sourceName + ": " + e.what());
        }
    // bad() separates a read error from a normal end of input.
    if (source.bad())
        throw ECodecFileError("Cannot read " + sourceName);
}

void RunCodecToFile(bool encode, int mode, std::istream& source, const std::string& sourceName,
                    const std::string& outPath,
                    const std::function<void(const std::string& tempPath)>& onTemp) {
    TReplacingFile target(outPath);
    if (onTemp && !target.TempPath().empty())
        onTemp(target.TempPath());
    RunCodec(encode, mode, source, sourceName, target.Stream());
    // If RunCodec throws, Commit is never reached and the destructor removes the temporary file.
    target.Commit();
}

} // namespace qordex::mail
