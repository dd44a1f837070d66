/*
 * Starts real servers for the client tests and reads back what they saw. PlainGet and FirstLine
 * talk to a peer or read its output directly; ScriptServer takes its ports from the first line its
 * script prints and fetches its request log as JSON, which LoggedHeader and LoggedLines take
 * apart. Nginx, Tinyproxy and Lighttpd each write a configuration into their own QTemporaryDir,
 * start the program under Background, and count as started only if its port opens; otherwise Ok()
 * is false and SkipReason() holds the program's log. In each, the folder member is declared before
 * the process, so the process is destroyed first and the folder removed after.
 */
#pragma once
// Real HTTP peers for the client tests, each run in the foreground with its
// own files in a temporary folder, on 127.0.0.1: the scripted Python server,
// nginx, Python's http.server and tinyproxy.  A peer that cannot start says
// why in SkipReason(); each is stopped when its object goes away.

#include "support/Process.h"
#include "support/TestData.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qordex::test {

// A plain blocking GET (HTTP/1.0) for reading what a peer recorded.
inline std::string PlainGet(int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        const std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            char buf[65536];
            // The request is HTTP/1.0 with no keep-alive, so the peer is expected to close after
            // answering, which ends this loop; a recv error ends it too.
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                out.append(buf, std::size_t(n));
        }
    }
    ::close(fd);
    // Status line and headers are dropped; when no blank line arrived, the result is empty.
    const std::size_t body = out.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : out.substr(body + 4);
}

// Waits (by polling the output, with a deadline) for the first line a
// background program prints.
inline std::string FirstLine(Background& proc, int timeoutMs = 15000) {
    // Each pass reads the whole output and looks for a newline; exit and deadline are checked only
    // after that read, so a line printed just before the program ended still counts. Either
    // failure returns the empty string.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::string out = proc.Output();
        const std::size_t nl = out.find('\n');
        if (nl != std::string::npos)
            return out.substr(0, nl);
        if (!proc.Running() || std::chrono::steady_clock::now() > deadline)
            return {};
        // The 10 ms sleep keeps the loop from spinning while the program starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The scripted server of http_script_server.py.
class ScriptServer {
public:
    // The script is told how many ports to open and must print them space-separated on its first
    // line; std::stoi reports how many characters it used. For "40001 40002", the first call uses
    // 5, one space is skipped, the second starts at 6. Any other text in the line makes std::stoi
    // throw.
    explicit ScriptServer(int ports = 1)
        : proc_({"/usr/bin/python3",
                 std::string(QORDEX_SOURCE_DIR) + "/tests/web/http_script_server.py", "--ports",
                 std::to_string(ports)}) {
        const std::string line = FirstLine(proc_);
        std::size_t pos = 0;
        while (pos < line.size()) {
            std::size_t used = 0;
            ports_.push_back(std::stoi(line.substr(pos), &used));
            pos += used;
            while (pos < line.size() && line[pos] == ' ')
                ++pos;
        }
    }
    // False when no first line came in time, since then no port was parsed.
    bool Ok() const { return !ports_.empty(); }
    // at() throws std::out_of_range for an index past the ports read, and for any index when Ok()
    // is false.
    int Port(int i = 0) const { return ports_.at(std::size_t(i)); }
    std::string Url(const std::string& path, int i = 0) const {
        return "http://127.0.0.1:" + std::to_string(Port(i)) + path;
    }
    // Every request received since the last call: {"conn", "port", "head", "body"}.
    QJsonArray Log() const {
        // The log comes from the script's /_log path on the first port; a body that is not a JSON
        // array gives an empty QJsonArray.
        const std::string body = PlainGet(Port(), "/_log");
        return QJsonDocument::fromJson(QByteArray::fromStdString(body)).array();
    }

private:
    Background proc_;
    std::vector<int> ports_;
};

// A header line of a logged request ("" when absent).
inline std::string LoggedHeader(const QJsonValue& entry, const std::string& name) {
    // The key starts with CRLF, so the request line can never match and a name matches only at a
    // line start; the match is case-sensitive and takes the first occurrence. With no CRLF after
    // the value, end is npos and substr takes the rest of head.
    const std::string head = entry.toObject()["head"].toString().toStdString();
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos)
        return {};
    const std::size_t end = head.find("\r\n", at + key.size());
    return head.substr(at + key.size(), end - at - key.size());
}

// Splits head at each CRLF, dropping empty lines such as the blank one that ends a head; text
// after the last CRLF is not returned.
inline std::vector<std::string> LoggedLines(const QJsonValue& entry) {
    std::vector<std::string> lines;
    const std::string head = entry.toObject()["head"].toString().toStdString();
    std::size_t pos = 0;
    for (std::size_t nl; (nl = head.find("\r\n", pos)) != std::string::npos; pos = nl + 2)
        if (nl > pos)
            lines.push_back(head.substr(pos, nl - pos));
    return lines;
}

// nginx with its own configuration; `extra` goes inside the server block.
class Nginx {
public:
    // When nginx is missing, the constructor stops at once with the reason set and no process, so
    // Ok() is false.
    explicit Nginx(const std::string& extra = {}) {
        if (!HasProgram("nginx")) {
            reason_ = "nginx is not installed (scripts/install-deps.sh installs it)";
            return;
        }
        const std::string d = dir_.path().toStdString();
        ::mkdir((d + "/www").c_str(), 0755);
        ::mkdir((d + "/tmp").c_str(), 0755);
        port_ = FreeTcpPort();
        // daemon off and master_process off keep nginx as the one foreground process Background
        // owns; pid, logs and every temp path point into the folder. The access log format conn
        // puts $connection first, which the relocation test compares, and types maps only html,
        // txt and gif, all else going out as application/octet-stream.
        const std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                 "pid " +
                                 d + "/nginx.pid;\nerror_log " + d +
                                 "/error.log;\n"
                                 "events { worker_connections 64; }\n"
                                 "http {\n"
                                 "  log_format conn '$connection $request $status';\n"
                                 "  access_log " +
                                 d +
                                 "/access.log conn;\n"
                                 "  client_body_temp_path " +
                                 d + "/tmp;\n  proxy_temp_path " + d +
                                 "/tmp;\n"
                                 "  fastcgi_temp_path " +
                                 d + "/tmp;\n  uwsgi_temp_path " + d +
                                 "/tmp;\n"
                                 "  scgi_temp_path " +
                                 d +
                                 "/tmp;\n"
                                 "  types { text/html html; text/plain txt; image/gif gif; }\n"
                                 "  default_type application/octet-stream;\n"
                                 "  sendfile on;\n"
                                 "  server {\n    listen 127.0.0.1:" +
                                 std::to_string(port_) +
                                 ";\n"
                                 "    root " +
                                 d + "/www;\n" + extra + "\n  }\n}\n";
        WriteFile(d + "/nginx.conf", conf);
        // -e sends nginx's own startup errors to the folder's error.log as well, the file read
        // into the skip reason.
        proc_ = std::make_unique<Background>(
            std::vector<std::string>{"nginx", "-e", d + "/error.log", "-c", d + "/nginx.conf"});
        // If the port never opens, error.log becomes the skip reason and resetting proc_ stops the
        // process and makes Ok() false.
        if (!WaitForTcpPort(port_, 10000)) {
            reason_ = "nginx did not start: " + ReadFile(d + "/error.log");
            proc_.reset();
        }
    }
    bool Ok() const { return proc_ != nullptr; }
    const std::string& SkipReason() const { return reason_; }
    int Port() const { return port_; }
    std::string Dir() const { return dir_.path().toStdString(); }
    std::string Www() const { return Dir() + "/www"; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Read afresh on each call; the lines of the latest requests may not be written yet, which is
    // why callers poll it.
    std::string AccessLog() const { return ReadFile(Dir() + "/access.log"); }

private:
    QTemporaryDir dir_;
    int port_ = 0;
    std::string reason_;
    std::unique_ptr<Background> proc_;
};

// tinyproxy in the foreground; with a user, it asks for Basic credentials.
class Tinyproxy {
public:
    // -d keeps tinyproxy in the foreground under Background; with a non-empty user it gets a
    // BasicAuth line and asks clients for proxy credentials with 407.
    Tinyproxy(const std::string& user, const std::string& pass) {
        if (!HasProgram("tinyproxy")) {
            reason_ = "tinyproxy is not installed (scripts/install-deps.sh installs it)";
            return;
        }
        const std::string d = dir_.path().toStdString();
        port_ = FreeTcpPort();
        std::string conf = "Port " + std::to_string(port_) +
                           "\nListen 127.0.0.1\nTimeout 30\n"
                           "MaxClients 16\nAllow 127.0.0.1\nDisableViaHeader Yes\n"
                           "LogLevel Error\nLogFile \"" +
                           d + "/tinyproxy.log\"\n";
        // Run as root, tinyproxy is made to switch to nobody and nogroup.
        if (::getuid() == 0)
            conf += "User nobody\nGroup nogroup\n";
        if (!user.empty())
            conf += "BasicAuth " + user + " " + pass + "\n";
        // The folder is then opened to everyone with 0777, so a tinyproxy that switched user can
        // still write its log there.
        WriteFile(d + "/tinyproxy.conf", conf);
        ::chmod(d.c_str(), 0777);
        proc_ = std::make_unique<Background>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"});
        if (!WaitForTcpPort(port_, 10000)) {
            reason_ = "tinyproxy did not start: " + ReadFile(d + "/tinyproxy.log");
            proc_.reset();
        }
    }
    bool Ok() const { return proc_ != nullptr; }
    const std::string& SkipReason() const { return reason_; }
    int Port() const { return port_; }

private:
    QTemporaryDir dir_;
    int port_ = 0;
    std::string reason_;
    std::unique_ptr<Background> proc_;
};

// lighttpd in the foreground serving its own folder, with listings on.
class Lighttpd {
public:
    // -D keeps lighttpd in the foreground; mod_dirlisting with dir-listing.activate makes a folder
    // without an index answer with its listing. As root it switches to nobody, and only in that
    // case is the folder opened with 0777.
    Lighttpd() {
        if (!HasProgram("lighttpd")) {
            reason_ = "lighttpd is not installed (scripts/install-deps.sh installs it)";
            return;
        }
        const std::string d = dir_.path().toStdString();
        ::mkdir((d + "/www").c_str(), 0755);
        port_ = FreeTcpPort();
        std::string conf = "server.document-root = \"" + d + "/www\"\n" +
                           "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port_) +
                           "\nserver.errorlog = \"" + d + "/error.log\"\n" +
                           "server.pid-file = \"" + d + "/lighttpd.pid\"\n" +
                           "server.modules += (\"mod_dirlisting\")\n"
                           "dir-listing.activate = \"enable\"\n"
                           "mimetype.assign = (\".txt\" => \"text/plain\", \".html\" => \"text/html\")\n";
        if (::getuid() == 0) {
            conf += "server.username = \"nobody\"\nserver.groupname = \"nogroup\"\n";
            ::chmod(d.c_str(), 0777);
        }
        WriteFile(d + "/lighttpd.conf", conf);
        proc_ = std::make_unique<Background>(
            std::vector<std::string>{"lighttpd", "-D", "-f", d + "/lighttpd.conf"});
        if (!WaitForTcpPort(port_, 10000)) {
            reason_ = "lighttpd did not start: " + ReadFile(d + "/error.log");
            proc_.reset();
        }
    }
    bool Ok() const { return proc_ != nullptr; }
    const std::string& SkipReason() const { return reason_; }
    std::string Www() const { return dir_.path().toStdString() + "/www"; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    QTemporaryDir dir_;
    int port_ = 0;
    std::string reason_;
    std::unique_ptr<Background> proc_;
};

} // namespace qordex::test
