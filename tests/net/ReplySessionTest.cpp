// The command/reply session against a peer of our own socket layer on
// loopback: the connection's phases, the framing of replies and bodies, a
// line too long, a dropped connection, the timer, an owner that frees the
// session from a hook, and the hook where the connection is secured.
#include "net/ReplySession.h"
#include "SocketTestUtil.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace qordex;
using namespace qordex::test;
using Kind = TReplyFramer::Kind;

namespace {

// Notes every report of the session as a short text.
struct Recording : TReplySession::Owner {
    std::vector<std::string> notes;
    std::function<void(const std::string&, Kind)> onLine;
    std::unique_ptr<TReplySession> session;

    explicit Recording(TReplyForm form, std::size_t maxLine = 4095, bool acceptLF = false)
        : session(std::make_unique<TReplySession>(*this, form, maxLine, acceptLF)) {}

    bool Has(const std::string& note) const {
        return std::find(notes.begin(), notes.end(), note) != notes.end();
    }

    void SessionConnectFailed(const TReplySession::ConnectFailure& f) override {
        notes.push_back("failed " + std::to_string(int(f.stage)) + " " + std::to_string(f.error) +
                        " " + f.text);
    }
    void SessionPhase(TReplySession::Phase p) override {
        static const char* const names[] = {"connecting", "up", "down"};
        notes.push_back(names[int(p)]);
    }
    void SessionLine(const std::string& line, Kind kind) override {
        static const char* const names[] = {"part", "last", "body", "end"};
        notes.push_back(std::string(names[int(kind)]) + " " + line);
        if (onLine)
            onLine(line, kind);
    }
    void SessionLineTooLong() override { notes.push_back("too long"); }
    void SessionEnded(const TReplySession::End& e) override {
        notes.push_back("ended " + std::to_string(e.dropCode) + (e.wasOpen ? " open" : " none"));
    }
    void SessionTimeout() override { notes.push_back("timeout"); }
};

// A loopback peer that the session under test connects to.
struct Peer {
    LoopbackServer srv;
    TWSocket* socket = nullptr;
    std::string received;
    bool closed = false;

    Peer() {
        srv.onAccept = [this](TWSocket& p) {
            socket = &p;
            CollectInto(p, received, &closed);
        };
    }
    bool Connect(Recording& r) {
        r.session->Lookup("127.0.0.1", srv.Port(), "0.0.0.0");
        return Pump([&] { return r.Has("up") && socket && socket->State() == wsConnected; });
    }
    void Say(const std::string& text) { socket->SendText(text); }
};

} // namespace

TEST(ReplySession, ConnectsAndFramesSmtpRepliesAsTheyArrive) {
    Peer peer;
    Recording r(TReplyForm::Smtp);
    ASSERT_TRUE(peer.Connect(r));
    EXPECT_EQ(r.notes, (std::vector<std::string>{"connecting", "up"}));
    EXPECT_TRUE(r.session->Connected());

    // A reply cut in the middle of its lines and of its line ends.
    peer.Say("220-first\r");
    PumpUntil([] { return false; }, 50);
    EXPECT_EQ(r.notes.size(), 2u) << "half a line end ends no line";
    peer.Say("\n220 second\r\n250");
    ASSERT_TRUE(Pump([&] { return r.Has("last 220 second"); }));
    EXPECT_EQ(r.notes[2], "part 220-first");
    peer.Say(" done\r\n");
    ASSERT_TRUE(Pump([&] { return r.Has("last 250 done"); }));

    EXPECT_TRUE(r.session->Send("QUIT\r\n"));
    ASSERT_TRUE(Pump([&] { return peer.received == "QUIT\r\n"; }));
    peer.socket->Close();
    ASSERT_TRUE(Pump([&] { return r.Has("ended 0 open"); }));
    EXPECT_FALSE(r.session->Connected());
    EXPECT_FALSE(r.session->Send("NOOP\r\n")) << "nothing goes out on a closed session";
}

TEST(ReplySession, AConnectRefusedEndsInTheDownPhaseWithItsText) {
    RawListener gone;
    const std::string port = gone.Port();
    gone.Close(); // nobody listens there any more
    Recording r(TReplyForm::Smtp);
    r.session->Lookup("127.0.0.1", port, "0.0.0.0");
    ASSERT_TRUE(Pump([&] { return r.Has("down"); }));
    // The failure first, then the close of the failed socket, then the phase.
    ASSERT_EQ(r.notes.size(), 4u);
    EXPECT_EQ(r.notes[0], "connecting");
    EXPECT_EQ(r.notes[1].rfind("failed 2 10061 ", 0), 0u) << r.notes[1];
    EXPECT_NE(r.notes[1].find("(Winsock error #10061)"), std::string::npos);
    EXPECT_EQ(r.notes[2], "ended 0 open");
    EXPECT_EQ(r.notes[3], "down");
    EXPECT_FALSE(r.session->Connected());
}

TEST(ReplySession, AStartThatThrowsCarriesWhatWasThrown) {
    std::string what;
    struct Catch : Recording {
        using Recording::Recording;
        std::string* what = nullptr;
        void SessionConnectFailed(const TReplySession::ConnectFailure& f) override {
            Recording::SessionConnectFailed(f);
            if (f.cause)
                *what = f.cause->what();
        }
    } c(TReplyForm::Line);
    c.what = &what;
    c.session->Lookup("127.0.0.1", "no-such-service-name", "0.0.0.0");
    ASSERT_TRUE(Pump([&] { return !c.notes.empty() && c.notes.back().rfind("failed", 0) == 0; }));
    EXPECT_EQ(c.notes.back().rfind("failed 1 ", 0), 0u) << c.notes.back();
    EXPECT_FALSE(what.empty());
}

TEST(ReplySession, ADotBodyComesLineByLineThenTheRepliesAgain) {
    Peer peer;
    Recording r(TReplyForm::Line, 4095, true);
    r.onLine = [&r](const std::string& line, Kind kind) {
        if (kind == Kind::Last && line.rfind("+OK list", 0) == 0)
            r.session->ExpectBody();
    };
    ASSERT_TRUE(peer.Connect(r));
    // All in one piece: the body starts on the very next line.
    peer.Say("+OK list\r\n1 10\n..2 20\r\n.\r\n+OK after\r\n");
    ASSERT_TRUE(Pump([&] { return r.Has("last +OK after"); }));
    EXPECT_EQ(r.notes, (std::vector<std::string>{"connecting", "up", "last +OK list", "body 1 10",
                                                 "body ..2 20", "end .", "last +OK after"}));
}

TEST(ReplySession, ALineTooLongResetsTheReaderAndIsReported) {
    Peer peer;
    Recording r(TReplyForm::Smtp, 16);
    ASSERT_TRUE(peer.Connect(r));
    peer.Say(std::string(40, 'x') + "\r\n250 short\r\n");
    ASSERT_TRUE(Pump([&] { return r.Has("too long"); }));
    // Nothing of the long line or what came with it is handed on.
    for (const std::string& n : r.notes)
        EXPECT_EQ(n.find("xxxx"), std::string::npos) << n;
}

TEST(ReplySession, DropEndsWithItsCodeAndThePeerSeesTheEnd) {
    Peer peer;
    Recording r(TReplyForm::Smtp);
    ASSERT_TRUE(peer.Connect(r));
    r.session->Drop(421);
    EXPECT_TRUE(r.Has("ended 421 open")) << "the close is reported before Drop returns";
    ASSERT_TRUE(Pump([&] { return peer.closed; }));

    // With no connection to close, the end is still reported, with the code.
    Recording idle(TReplyForm::Smtp);
    idle.session->Drop(500);
    EXPECT_EQ(idle.notes, (std::vector<std::string>{"ended 500 none"}));
}

TEST(ReplySession, AbortDuringTheLookupReportsItsCancelAndNothingAfter) {
    Peer peer;
    Recording r(TReplyForm::Smtp);
    // A name, not a number: its lookup runs in the background.
    r.session->Lookup("localhost", peer.srv.Port(), "0.0.0.0");
    EXPECT_TRUE(r.session->LookingUp());
    EXPECT_FALSE(r.session->Abort()) << "no connection was up";
    // The cancelled lookup is reported at once, as the engines expect.
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0].rfind("failed 0 10004 ", 0), 0u) << r.notes[0];
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(r.notes.size(), 1u) << "the late lookup result means nothing";
    EXPECT_EQ(peer.socket, nullptr);
}

TEST(ReplySession, AnOwnerMayFreeTheSessionFromALineHook) {
    Peer peer;
    Recording r(TReplyForm::Smtp);
    int lines = 0;
    r.onLine = [&](const std::string&, Kind) {
        ++lines;
        r.session.reset(); // the session must not touch itself afterwards
    };
    ASSERT_TRUE(peer.Connect(r));
    peer.Say("220 one\r\n220 two\r\n220 three\r\n");
    ASSERT_TRUE(Pump([&] { return !r.session; }));
    ASSERT_TRUE(Pump([&] { return peer.closed; }));
    EXPECT_EQ(lines, 1);
}

TEST(ReplySession, TheTimerFiresOnceUnlessStoppedOrClosed) {
    Peer peer;
    Recording r(TReplyForm::Line);
    ASSERT_TRUE(peer.Connect(r));
    r.session->StartTimer(1);
    ASSERT_TRUE(Pump([&] { return r.Has("timeout"); }));

    r.session->StartTimer(20);
    peer.socket->Close();
    ASSERT_TRUE(Pump([&] { return r.Has("ended 0 open"); }));
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(std::count(r.notes.begin(), r.notes.end(), "timeout"), 1);
}

TEST(ReplySession, PostedCallsRunFromTheLoopInOrder) {
    Recording r(TReplyForm::Line);
    std::string order;
    r.session->Post([&] { order += "1"; });
    r.session->Post([&] { order += "2"; });
    order += "0";
    ASSERT_TRUE(Pump([&] { return order.size() == 3; }));
    EXPECT_EQ(order, "012");

    // A call still queued when the session goes is dropped with it.
    bool ran = false;
    r.session->Post([&] { ran = true; });
    r.session.reset();
    PumpUntil([] { return false; }, 50);
    EXPECT_FALSE(ran);
}

TEST(ReplySession, AnUpgradeHoldsTheLinesUntilTheConnectionIsSecured) {
    Peer peer;
    Recording r(TReplyForm::Smtp);
    std::function<void(int)> finish;
    TWSocket* upgraded = nullptr;
    r.session->SetUpgrader([&](TWSocket& s, std::function<void(int)> done) {
        upgraded = &s;
        finish = std::move(done); // secured later, from the loop
    });
    int resumedWith = -1;
    r.onLine = [&](const std::string& line, Kind) {
        if (line == "220 go ahead") {
            EXPECT_TRUE(r.session->StartUpgrade([&](int e) { resumedWith = e; }));
        }
    };
    ASSERT_TRUE(peer.Connect(r));
    peer.Say("220 go ahead\r\n");
    ASSERT_TRUE(Pump([&] { return bool(finish); }));
    EXPECT_EQ(upgraded, &r.session->Socket());
    EXPECT_TRUE(r.session->Upgrading());

    // Lines that come during the handshake wait for it.
    peer.Say("250 after\r\n");
    PumpUntil([] { return false; }, 100);
    EXPECT_FALSE(r.Has("last 250 after"));
    finish(0);
    EXPECT_EQ(resumedWith, 0);
    EXPECT_FALSE(r.session->Upgrading());
    ASSERT_TRUE(Pump([&] { return r.Has("last 250 after"); }));
}

TEST(ReplySession, BytesBehindTheReplyThatAgreedToTheUpgradeRefuseIt) {
    // RFC 3207, 4.2: what the server sent before the handshake must never
    // read as if it came over the secured connection.
    Peer peer;
    Recording r(TReplyForm::Smtp);
    bool upgraderRan = false;
    r.session->SetUpgrader([&](TWSocket&, std::function<void(int)>) { upgraderRan = true; });
    bool refused = false;
    r.onLine = [&](const std::string& line, Kind) {
        if (line == "220 go ahead")
            refused = !r.session->StartUpgrade([](int) {});
    };
    ASSERT_TRUE(peer.Connect(r));
    peer.Say("220 go ahead\r\n250 injected\r\n");
    ASSERT_TRUE(Pump([&] { return r.Has("last 220 go ahead"); }));
    EXPECT_TRUE(refused);
    EXPECT_FALSE(upgraderRan);

    Recording plain(TReplyForm::Smtp);
    EXPECT_FALSE(plain.session->CanUpgrade());
    EXPECT_FALSE(plain.session->StartUpgrade([](int) {})) << "no upgrader, no connection";
}
