/*
 * Wraps a TFtpServer with the settings of a single-user tool. The constructor connects each server
 * event to a lambda that writes a line through OnLog and passes start, stop and client changes on
 * to the tool's callbacks. Each validation event is answered by asking Allowed for the matching
 * FtpPermission at that moment. Authentication checks UserName and Password, or accepts the two
 * anonymous names when Anonymous is set. Start settles the sharing folder before listening, and
 * each client takes SharingDir as its home when it connects.
 */
#include "ftp/FtpServerTool.h"

#include "ftp/FtpSrvFiles.h"
#include "net/WSocketLib.h"
#include "platform/DataFolder.h"

#include <sys/stat.h>

#include <QDir>

namespace qordex::ftp {

// Splits the text on commas and matches each word against kWords, case included. Empty words, as
// in "get,,put" or after a trailing comma, are skipped, so "" gives an empty list and true. The
// first unknown word returns false and leaves out holding the words before it. Duplicates are
// kept: "get,get" yields Get twice.
bool ParsePermissions(const std::string& list, std::vector<FtpPermission>& out) {
    static const std::pair<const char*, FtpPermission> kWords[] = {
        {"get", FtpPermission::Get},     {"put", FtpPermission::Put},
        {"rename", FtpPermission::Rename}, {"dele", FtpPermission::Dele},
        {"cwd", FtpPermission::ChangeDir}, {"mkd", FtpPermission::MakeDir},
        {"rmd", FtpPermission::RemoveDir}, {"overwrite", FtpPermission::Overwrite},
    };
    out.clear();
    std::size_t start = 0;
    // start can equal list.size() after a trailing comma; substr then returns an empty word
    // instead of throwing.
    while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        // For "get,put" at start 0, comma is 3 and the word is the 3 bytes "get". For the last
        // word comma is npos, and substr takes the rest of the text.
        const std::string word =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!word.empty()) {
            bool found = false;
            for (const auto& [w, p] : kWords)
                if (word == w) {
                    out.push_back(p);
                    found = true;
                }
            if (!found)
                return false;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

// Only an empty text or the drive root in either case counts as the old default and is mapped to
// "ftp" under UserDataFolder(). Any other text, even "c:/" or "C:", is returned as it is.
std::string SharedFolderFor(const std::string& sharing) {
    if (sharing.empty() || sharing == "c:\\" || sharing == "C:\\")
        return UserDataFolder() + "ftp";
    return sharing;
}

// QDir::mkpath also creates any missing parents. Its result is not checked, so the path is
// returned even when creation failed.
std::string DefaultSharingFolder() {
    const std::string dir = SharedFolderFor({});
    QDir().mkpath(QString::fromStdString(dir));
    return dir;
}

TFtpServerTool::TFtpServerTool() {
    // "ftp" is only the starting value; Start replaces Port with its own argument.
    server_.Port = "ftp";
    server_.Banner = "220 FTP Server ready.";
    server_.OnStart = [this](TFtpServer*) {
        Log("Server started");
        // The handler is copied and tested before it is called, so an unset std::function is
        // skipped. Calling an empty one would throw std::bad_function_call.
        if (auto h = OnStarted)
            h();
    };
    server_.OnStop = [this](TFtpServer*) {
        Log("Server closed.");
        if (auto h = OnStopped)
            h();
    };
    server_.OnClientConnect = [this](TFtpServer*, TFtpCtrlSocket* c, int) {
        // Each client's root is SharingDir as it stands when the client connects, so a later
        // change only affects later connections.
        c->HomeDir = SharingDir;
        Log(" " + c->GetPeerAddr() + " connected");
        if (auto h = OnClientsChanged)
            h();
    };
    server_.OnClientDisconnect = [this](TFtpServer*, TFtpCtrlSocket* c, int) {
        Log(" " + c->GetPeerAddr() + " disconnected");
        if (auto h = OnClientsChanged)
            h();
    };
    server_.OnClientCommand = [this](TFtpServer*, TFtpCtrlSocket* c, std::string& kw, std::string& p,
                                     std::string&) {
        // A password never reaches the log, whoever reads it.
        Log("< " + c->GetPeerAddr() + " " + kw + " " + (kw == "PASS" ? std::string("****") : p));
    };
    server_.OnAnswerToClient = [this](TFtpServer*, TFtpCtrlSocket* c, std::string& a) {
        Log("> " + c->GetPeerAddr() + " " + a);
    };
    server_.OnAuthenticate = [this](TFtpServer*, TFtpCtrlSocket* c, const std::string& user,
                                    const std::string& pass, bool& ok) {
        // With Anonymous set, the names "anonymous" and "ftp" pass with any password, and UserName
        // and Password are not used. Otherwise both must match exactly, case included. CmdPass
        // counts a failure only after this handler returns, which is why the message adds 1.
        if (Anonymous)
            ok = user == "anonymous" || user == "ftp";
        else
            ok = user == UserName && pass == Password;
        // Only a login that succeeded is reported as one; a failed one
        // names where the guess came from.
        if (ok)
            Log(" " + c->GetPeerAddr() + " User '" + user + "' is authenticated");
        else
            Log(" " + c->GetPeerAddr() + " Login failed for user '" + user + "' (failure " +
                std::to_string(c->FailedLogins() + 1) + " of this connection)");
    };
    // gate builds a validator that ignores the path and answers with Permit(p) when the command
    // arrives, so a change to Allowed takes effect on the next command.
    auto gate = [this](FtpPermission p) {
        return [this, p](TFtpServer*, TFtpCtrlSocket*, std::string&, bool& allowed) {
            allowed = Permit(p);
        };
    };
    server_.OnValidateGet = gate(FtpPermission::Get);
    // Put alone admits STOR, APPE and STOU. Only a STOR onto an existing regular file that would
    // not be purely appended also needs MayReplace. For a 100-byte file, RestartPos 100 needs only
    // Put, while RestartPos 0 or 50 also needs Dele or Overwrite.
    server_.OnValidatePut = [this](TFtpServer*, TFtpCtrlSocket* c, std::string& path, bool& allowed) {
        allowed = Permit(FtpPermission::Put);
        if (!allowed || c->LastCommand != "STOR")
            return;
        // Storing over a file replaces what it held (even with 0 bytes):
        // that takes the right to delete it, unless the upload only goes
        // on from the file's end.
        struct stat st {};
        // When Stat fails, the Put decision stands, because there is no regular file to replace.
        if (ServedRoot(c->HomeDir).Stat(path, st) == 0 && S_ISREG(st.st_mode) &&
            c->RestartPos < std::int64_t(st.st_size))
            allowed = MayReplace();
    };
    // MFMT changes a file as an upload does, and MD5 reads it as a download
    // does: a read-only server must not let its file times be changed, nor a
    // server without "Can Get" tell what its files hold.
    server_.OnValidateMfmt = gate(FtpPermission::Put);
    server_.OnValidateRnTo = gate(FtpPermission::Rename);
    server_.OnValidateDele = gate(FtpPermission::Dele);
    server_.OnValidateRmd = gate(FtpPermission::RemoveDir);
    // The sum argument is left empty, so CmdMd5 computes the digest itself once Get allows it.
    server_.OnCalculateMd5 = [this](TFtpServer*, TFtpCtrlSocket*, std::string&, std::string&,
                                    bool& allowed) { allowed = Permit(FtpPermission::Get); };
    // CmdCdup calls CmdCwd with "..", so CWD and CDUP both pass this check.
    server_.OnChangeDirectory = [this](TFtpServer*, TFtpCtrlSocket*, const std::string&, bool& allowed) {
        allowed = MayChangeDir();
    };
    // Builds the session's permission bits, each one mirroring a check above. ftpPermOverwrite
    // follows MayReplace, so Dele alone also sets it. Permit is asked again on each call, so the
    // mask reflects the settings at the time it is requested.
    server_.OnSessionPermissions = [this](TFtpServer*, TFtpCtrlSocket*, unsigned& perms) {
        perms = 0;
        if (Permit(FtpPermission::Get))
            perms |= ftpPermRetrieve;
        if (Permit(FtpPermission::Put))
            perms |= ftpPermStore;
        if (MayReplace())
            perms |= ftpPermOverwrite;
        if (Permit(FtpPermission::Dele))
            perms |= ftpPermDelete;
        if (Permit(FtpPermission::Rename))
            perms |= ftpPermRename;
        if (Permit(FtpPermission::MakeDir))
            perms |= ftpPermMakeDir;
        if (Permit(FtpPermission::RemoveDir))
            perms |= ftpPermRemoveDir;
    };
    // MKD is checked here directly against MakeDir. The result is the same as a gate validator,
    // but the signature differs: the path argument is const.
    server_.OnMakeDirectory = [this](TFtpServer*, TFtpCtrlSocket*, const std::string&, bool& allowed) {
        allowed = Permit(FtpPermission::MakeDir);
    };
}

// Without an OnLog handler, log lines are dropped.
void TFtpServerTool::Log(const std::string& line) {
    if (auto h = OnLog)
        h(line);
}

// Fixed identification lines come first, then the host name and the socket library's description.
// The system status is added only when it is not empty.
std::vector<std::string> TFtpServerTool::StartupLines() const {
    std::vector<std::string> out;
    out.push_back("Qordex FTP server, a Qordex network utility");
    out.push_back("Using:");
    out.push_back("   Qordex socket layer 1.0");
    out.push_back("   Qordex FTP server component 1.0");
    out.push_back("    Winsock:");
    out.push_back("        Host Name: " + GetLocalHostName());
    TWSADATA info{};
    GetWinsockInfo(info);
    out.push_back("        " + info.szDescription);
    if (!info.szSystemStatus.empty())
        out.push_back("        " + info.szSystemStatus);
    return out;
}

void TFtpServerTool::Start(const std::string& addr, const std::string& port) {
    // A SharingDir that SharedFolderFor would remap (empty, or the drive root) is replaced by the
    // default folder, which is created here. If the server is already listening, TFtpServer::Start
    // returns without applying the new Addr and Port.
    if (SharedFolderFor(SharingDir) != SharingDir)
        SharingDir = DefaultSharingFolder();
    server_.Addr = addr;
    server_.Port = port;
    server_.Start();
}

void TFtpServerTool::Stop() {
    // The listener is closed first so that no new connections arrive while DisconnectAll removes
    // the existing ones.
    server_.Stop();
    server_.DisconnectAll();
}

std::vector<std::string> TFtpServerTool::ClientLines() {
    std::vector<std::string> out;
    // Clients are numbered from 1 in listener order. These numbers are positions, not client IDs,
    // and they shift as clients leave.
    for (int i = 0; i < server_.ClientCount(); ++i) {
        TFtpCtrlSocket* c = server_.GetClient(i);
        out.push_back("Client " + std::to_string(i + 1) + ": " + c->GetPeerAddr() + "/" +
                      c->GetPeerPort());
    }
    if (out.empty())
        out.push_back("No clients");
    return out;
}

} // namespace qordex::ftp
