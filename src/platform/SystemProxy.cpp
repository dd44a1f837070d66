#include "platform/SystemProxy.h"

#include "base/Text.h"

#include <cstdlib>

namespace qordex {
namespace {

std::string Env(const char* lower, const char* upper) {
    for (const char* name : {lower, upper})
        if (const char* v = std::getenv(name); v && *v)
            return v;
    return {};
}

// "http://user:pass@host:3128/" or "host:3128" to "host:port" (port 80 when
// none is given, the port an HTTP proxy listens on by convention).
std::string HostPort(std::string value) {
    const std::size_t scheme = value.find("://");
    if (scheme != std::string::npos)
        value.erase(0, scheme + 3);
    value = value.substr(0, value.find('/'));
    const std::size_t at = value.rfind('@');
    if (at != std::string::npos)
        value.erase(0, at + 1);
    if (value.empty())
        return {};
    if (value.find(':') == std::string::npos)
        value += ":80";
    return value;
}

} // namespace

TProxySetting ReadProxySetting() {
    TProxySetting s;
    const std::string all = Env("all_proxy", "ALL_PROXY");
    const struct {
        const char* scheme;
        const char* lower;
        const char* upper;
    } vars[] = {{"http", "http_proxy", "HTTP_PROXY"},
                {"https", "https_proxy", "HTTPS_PROXY"},
                {"ftp", "ftp_proxy", "FTP_PROXY"}};
    for (const auto& v : vars) {
        std::string value = Env(v.lower, v.upper);
        if (value.empty())
            value = all;
        const std::string hp = HostPort(value);
        if (hp.empty())
            continue;
        if (!s.server.empty())
            s.server += ";";
        s.server += std::string(v.scheme) + "=" + hp;
    }
    s.enabled = !s.server.empty();
    s.override = Env("no_proxy", "NO_PROXY");
    return s;
}

bool ParseProxySetting(const TProxySetting& setting, const std::string& scheme, std::string& host,
                       std::string& port) {
    // The bypass list is a list of hosts, not a server: without a server
    // list there is no proxy to name.
    const std::string s = AsciiLower(setting.server);
    if (s.empty()) {
        host.clear();
        port.clear();
        return setting.enabled;
    }
    const std::string key = AsciiLower(scheme) + "=";
    const std::size_t at = s.find(key);
    if (at == std::string::npos)
        return setting.enabled;
    std::string rest = s.substr(at + key.size());
    const std::size_t colon = rest.find(':');
    host = colon == std::string::npos ? std::string() : rest.substr(0, colon);
    if (colon != std::string::npos)
        rest.erase(0, colon + 1);
    port = rest.substr(0, rest.find(';'));
    return setting.enabled;
}

bool GetSystemProxy(const std::string& scheme, std::string& host, std::string& port) {
    return ParseProxySetting(ReadProxySetting(), scheme, host, port);
}

} // namespace qordex
