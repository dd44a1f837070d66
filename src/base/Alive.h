#pragma once
// The lifetime check of every object whose handlers may free it: the object
// holds a TAlive, code that is about to run a handler takes a TLife from it,
// and after the handler returns asks whether the object still exists before
// it touches any member.
//
//     if (!Fire(alive_, OnDisplay, this, line))
//         return; // the handler freed us
//
// A handler is called through a copy, so that it may also replace or clear
// the event it runs from.  Single-threaded: the token is checked on the
// thread that owns the object.

#include <memory>
#include <utility>

namespace qordex {

class TAlive;

// Taken before a handler runs; tells afterwards whether the owner lived on.
class TLife {
public:
    bool Dead() const { return token_.expired(); }
    bool Alive() const { return !token_.expired(); }

private:
    friend class TAlive;
    explicit TLife(const std::shared_ptr<char>& token) : token_(token) {}
    std::weak_ptr<char> token_;
};

// Held by value by the object it guards; it expires when the object is
// destroyed, or earlier through Expire (a destructor that runs handlers of
// its members first says so at its start).
class TAlive {
public:
    TAlive() : token_(std::make_shared<char>(0)) {}
    ~TAlive() = default;
    TAlive(const TAlive&) = delete;
    TAlive& operator=(const TAlive&) = delete;

    TLife Life() const { return TLife(token_); }
    void Expire() { token_.reset(); }

private:
    std::shared_ptr<char> token_;
};

// Runs a copy of `handler` with `args` when one is assigned; false when the
// owner of `alive` did not survive it.
template<class Handler, class... Args>
bool Fire(const TAlive& alive, const Handler& handler, Args&&... args) {
    if (!handler)
        return true;
    const TLife life = alive.Life();
    Handler copy = handler;
    copy(std::forward<Args>(args)...);
    return life.Alive();
}

} // namespace qordex
