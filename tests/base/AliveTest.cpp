/*
 * Tests the lifetime token and its helper: Fire runs a handler that may be empty and reports
 * whether the sender still exists afterwards. A life taken from a token reads dead once the token
 * expires or is destroyed.
 */
#include "base/Alive.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>

using namespace qordex;

namespace {

// An object whose event handler may free it, as every engine's may.
struct Sender {
    // Takes the sender itself and the raised value, so a handler can change or free the object
    // that raised it.
    std::function<void(Sender*, int)> OnEvent;
    TAlive alive;
    int seen = 0;

    // After a false return the handler has freed this object, so nothing here may touch its
    // members again.
    bool Raise(int v) { return Fire(alive, OnEvent, this, v); }
};

} // namespace

TEST(Alive, FireSaysWhetherTheSenderSurvivedItsHandler) {
    auto owner = std::make_unique<Sender>();
    Sender* s = owner.get();
    EXPECT_TRUE(s->Raise(1)) << "no handler: nothing ran and the sender lives";

    s->OnEvent = [](Sender* self, int v) { self->seen = v; };
    EXPECT_TRUE(s->Raise(7));
    EXPECT_EQ(s->seen, 7);

    // Resetting the owner destroys s while Fire is still running; Fire must report that and must
    // not read s afterwards.
    s->OnEvent = [&owner](Sender*, int) { owner.reset(); };
    EXPECT_FALSE(s->Raise(2)) << "the handler freed the sender";
    EXPECT_EQ(owner, nullptr);
}

TEST(Alive, AHandlerMayReplaceOrClearItselfWhileItRuns) {
    Sender s;
    int calls = 0;
    s.OnEvent = [&calls](Sender* self, int) {
        ++calls;
        // Destroys the closure that is running; the copy Fire made keeps it whole.
        self->OnEvent = nullptr;
        ++calls;
    };
    EXPECT_TRUE(s.Raise(0));
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(s.OnEvent);
}

TEST(Alive, ALifeTakenBeforeExpireReadsDeadAfterIt) {
    TAlive alive;
    const TLife before = alive.Life();
    EXPECT_TRUE(before.Alive());
    alive.Expire();
    EXPECT_TRUE(before.Dead());
    EXPECT_TRUE(alive.Life().Dead()) << "an expired token stays expired";

    // The TAlive is destroyed when the lambda returns; the life it handed out then reads dead, the
    // same as after Expire.
    TLife outlived = [] {
        TAlive scoped;
        return scoped.Life();
    }();
    EXPECT_TRUE(outlived.Dead());
}
