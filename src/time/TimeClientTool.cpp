/*
 * Drives one Time or Daytime request through the WSTimeClient1 socket and reports on it through
 * three callbacks: OnLog for log lines, OnTimeEdit for the shown result and OnIdle when the
 * request is over. Start resets the per-request flags, applies protocol, address and SOCKS
 * settings, then sends the request. The handlers that the constructor installs on the socket turn
 * its connect, answer, close and error events into those callbacks. When Sync is on, a Time answer
 * also sets the clock through the TClock given to the constructor. The destructor clears the
 * handlers so that late socket events find nothing to call.
 */
#include "time/TimeClientTool.h"

#include "time/TimeCodec.h"

#include <QDateTime>
#include <QLocale>

namespace qordex {
namespace {

// Formats with the default QLocale's short date and long time formats, joined by one space, so the
// text follows the regional settings rather than a fixed layout.
std::string LocaleText(double dateTime) {
    const QDateTime t =
        QDateTime::fromSecsSinceEpoch(UtcFromDateTime(dateTime).seconds, Qt::UTC);
    const QLocale locale;
    const QString format = locale.dateFormat(QLocale::ShortFormat) + QLatin1Char(' ') +
                           locale.timeFormat(QLocale::LongFormat);
    return locale.toString(t, format).toStdString();
}

// With no CR or LF, find_first_of returns npos and substr keeps the whole string; "bad
// host\r\ndetail" gives "bad host".
std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

} // namespace

TTimeClientTool::TTimeClientTool(TClock& clock) : clock_(clock) {
    TWSTimeClient& c = WSTimeClient1;
    c.OnSessionConnected = [this](TCustomWSocket*, std::uint16_t err) {
        if (err != 0) {
            // A connection that failed never connected: after a SOCKS
            // failure its own line says so already.
            if (!socksFailed_)
                Log("Error");
            Idle();
            return;
        }
        // Clears the "wait..." that Start put in the result field.
        Show("");
        Log("Session connected");
    };
    c.OnTime = [this](TCustomWSocket*, double dt) { Time(dt); };
    c.OnDayTime = [this](TCustomWSocket*, const std::string& text) {
        answered_ = true;
        Idle();
        Log("Get DayTime OK");
        Show(text);
    };
    c.OnSessionClosed = [this](TCustomWSocket*, std::uint16_t) {
        Idle();
        Log("Session closed");
    };
    c.OnError = [this](TCustomWSocket*) {
        Idle();
        Log("Error");
    };
    c.OnSocksError = [this](TCustomWSocket*, int, const std::string&) {
        socksFailed_ = true;
        Idle();
        Log("Socks error");
    };
}

// Without this, an event raised while the socket closes could call into a tool that is already
// gone.
TTimeClientTool::~TTimeClientTool() {
    TWSTimeClient& c = WSTimeClient1;
    c.OnSessionConnected = nullptr;
    c.OnTime = nullptr;
    c.OnDayTime = nullptr;
    c.OnSessionClosed = nullptr;
    c.OnError = nullptr;
    c.OnSocksError = nullptr;
}

bool TTimeClientTool::Start(const TTimeRequest& r) {
    // Each flag belongs to one request; a socksFailed_ left true would silence the "Error" line of
    // a later plain connect failure.
    answered_ = clockSet_ = socksFailed_ = false;
    Show("wait...");
    Log(r.daytime ? "Connecting to port 13" : "Connecting to port 37");
    TWSTimeClient& c = WSTimeClient1;
    try {
        c.SetProto(r.udp ? "udp" : "tcp");
        c.SetAddr(r.server);
        ApplySocks5(c, r.socks);
        if (r.daytime)
            c.RequestDayTime();
        else
            c.RequestTime();
    } catch (const std::exception& e) {
        // A request refused before it reached the network (an address that
        // is no address, a socket still open).
        Log(FirstLine(e.what()));
        // A request that failed after Connect could leave the socket open, and the next Start
        // would then be refused.
        if (c.State() != wsClosed)
            c.Abort();
        Idle();
        return false;
    }
    return true;
}

// Idle comes before Abort, so the caller's buttons are back even if Abort raises further events;
// the abort clears any partial answer.
void TTimeClientTool::Cancel() {
    Idle();
    Show("aborted");
    WSTimeClient1.Abort();
}

void TTimeClientTool::Time(double dateTime) {
    answered_ = true;
    // Sync is read when the answer arrives, so the caller must set it before Start.
    if (Sync) {
        // The clock keeps UTC, so the answer is set as it is.  A failure
        // (no privilege, as a rule) is logged: it must not pass silently.
        const int err = clock_.SetUtc(UtcFromDateTime(dateTime));
        clockSet_ = err == 0;
        if (err != 0)
            Log("Clock not set, error #" + std::to_string(err));
    }
    Idle();
    Log("Get Time OK");
    // LocaleFormat picks regional text; otherwise the ISO form from TimeCodec is shown.
    Show(LocaleFormat ? LocaleText(dateTime) : FormatDateTimeIso(dateTime));
}

void TTimeClientTool::Log(const std::string& line) {
    if (OnLog)
        OnLog(line);
}

void TTimeClientTool::Show(const std::string& text) {
    if (OnTimeEdit)
        OnTimeEdit(text);
}

void TTimeClientTool::Idle() {
    if (OnIdle)
        OnIdle();
}

} // namespace qordex
