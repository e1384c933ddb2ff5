// Synthetic input on an X server through XTest.
//
// Mac keys are pressed by position (KeyPositions): the X key under the XKB name of the Mac
// key's place. Only when the keymap has nothing at that place is the key's usual symbol
// looked up instead, and when the keymap lacks the symbol altogether a spare key code is
// lent to it (CharacterTyper).
//
// Typed text has no place: each character is typed on the key that carries it in the
// current layout, or on a lent key code. Typed text carries no modifiers, so modifiers we
// hold are let go and Caps Lock is unlocked while it is typed, then put back. A lent key
// code has to wait before it is typed on; the poster never waits on the caller's thread
// (the helper's control queue, which every captured picture crosses) but goes on with the
// text later on the same queue, and the events posted meanwhile wait their turn behind it.
//
// The X server keeps the modifier state of the keys we hold, so the Mac event flags need no
// translating: a Shift key held through a flags-changed event is what makes the next letter
// a capital one.

#include "Platform/Dispatch.hpp"
#include "Platform/EventPoster.hpp"
#include "Platform/KeyPositions.hpp"
#include "Platform/TextKeysyms.hpp"
#include "Platform/linux/CharacterTyper.hpp"
#include "Platform/linux/XConnection.hpp"
#include "Platform/linux/XKeyboard.hpp"
#include "Platform/linux/XMonitors.hpp"
#include "Platform/linux/XPointer.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// Keys whose only job is to be held with others; typed text lets them go for a moment.
// Lock keys are not among them: pressing one again would toggle it.
bool isHeldModifier(uint32_t symbol) {
    switch (symbol) {
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R:
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R:
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R:
    case XKB_KEY_Meta_L:
    case XKB_KEY_Meta_R:
    case XKB_KEY_Super_L:
    case XKB_KEY_Super_R:
    case XKB_KEY_Hyper_L:
    case XKB_KEY_Hyper_R:
    case XKB_KEY_ISO_Level3_Shift:
    case XKB_KEY_ISO_Level5_Shift:
    case XKB_KEY_Mode_switch:
        return true;
    default:
        return false;
    }
}

bool isPointerEvent(uint32_t type) {
    switch (type) {
    case EventType::mouseMoved:
    case EventType::leftMouseDragged:
    case EventType::rightMouseDragged:
    case EventType::otherMouseDragged:
    case EventType::leftMouseDown:
    case EventType::leftMouseUp:
    case EventType::rightMouseDown:
    case EventType::rightMouseUp:
    case EventType::otherMouseDown:
    case EventType::otherMouseUp:
    case EventType::scrollWheel:
        return true;
    default:
        return false;
    }
}

class XTestEventPoster final : public EventPoster, public std::enable_shared_from_this<XTestEventPoster> {
  public:
    explicit XTestEventPoster(std::optional<std::string> displayName)
        : connection_(std::move(displayName), std::chrono::milliseconds(0)) {}

    ~XTestEventPoster() override {
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connection_.current();
        if (!connection || connection->lost()) return;
        // Text on its way and the events behind it still arrive, waiting here if need be.
        while (typing_) {
            typer_->type(std::span(typing_->keysyms).subspan(typing_->done));
            finishTyping();
            deliverWaiting();
            connection = connection_.current();
            if (!connection || connection->lost()) return;
        }
        // Nothing stays pressed and no key code keeps a borrowed symbol once we are gone.
        releaseHeld(*connection);
        if (typer_) typer_->restore();
        keyboard_.reset();
        connection->sync();
    }

    XTestEventPoster(const XTestEventPoster&) = delete;
    XTestEventPoster& operator=(const XTestEventPoster&) = delete;

    void post(EventTap, const Event& event) override {
        std::lock_guard lock(mutex_);
        // Behind any text still being typed, in the order asked.
        waiting_.push_back(event);
        deliverWaiting();
    }

    std::optional<Point> pointerLocation() override {
        std::lock_guard lock(mutex_);
        for (int attempt = 0; attempt < 2; ++attempt) {
            x11::XConnection* connection = connect();
            if (!connection) return std::nullopt;
            std::optional<Point> location;
            {
                x11::XConnection::Watch watch(*connection);
                if (auto root = x11::queryPointer(*connection))
                    location = origin_.fromRoot(*connection, *root);
            }
            if (!connection->stalled()) return location;
        }
        return std::nullopt;
    }

    void giveBackKeys() override {
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connection_.current();
        if (!connection || connection->lost() || !typer_) return;
        if (typing_) {
            // After the text and the events behind it, in the order they were asked for.
            giveBackAfterTyping_ = true;
            return;
        }
        x11::XConnection::Watch watch(*connection);
        keyboard_->readNotices();
        typer_->restore();
        connection->sync();
    }

  private:
    // Text whose lent key codes made it wait: the rest goes on at a later round.
    struct Typing {
        std::vector<uint32_t> keysyms;
        size_t done = 0;
        std::vector<x11::TypingKeyboard::Code> lifted; // modifiers let go for it
        bool capsLocked = false;
    };

    void deliver(const Event& event) {
        const bool text =
            (event.type == EventType::keyDown || event.type == EventType::keyUp) && !event.unicode.empty();
        // Every event is seen through by the server before the next: one held back by a
        // server grab that began just then (see XConnection::Watch) is sent again on a fresh
        // connection, since the grab may be waiting for this very event. Text is not: some
        // of it may have been typed already.
        const auto keysBefore = heldKeys_;
        const auto pointerBefore = pointer_;
        for (int attempt = 0; attempt < 2; ++attempt) {
            x11::XConnection* connection = connect();
            if (!connection || !xtest_) return;
            {
                x11::XConnection::Watch watch(*connection);
                post(*connection, event, text);
                connection->sync(); // a button the pointer lacks, a key released twice: nothing to do
            }
            if (!connection->stalled() || text) return;
            // Sent again from where it started: a release goes out even though our record
            // already counts it done.
            heldKeys_ = keysBefore;
            pointer_ = pointerBefore;
        }
    }

    void post(x11::XConnection& connection, const Event& event, bool text) {
        keyboard_->readNotices();
        // A surrogate pair or a CR LF split between runs of text joins only runs that follow
        // each other.
        if (!text) textKeysyms_.interrupt();
        if (isPointerEvent(event.type)) {
            pointerEvent(connection, event);
        } else if (event.type == EventType::keyDown || event.type == EventType::keyUp) {
            // The text is typed when the key goes down; its key-up has nothing left to do.
            if (!text) {
                key(event.virtualKey, event.type == EventType::keyDown);
            } else if (event.type == EventType::keyDown) {
                type(event.unicode);
            }
        } else if (event.type == EventType::flagsChanged) {
            key(event.virtualKey, event.keyDown);
        }
        typer_->giveBackIdle();
    }

    x11::XConnection* connect() {
        auto attempt = connection_.connect();
        if (attempt.stalled) {
            // The server still holds what we pressed, and our record of it stays true; only
            // what the old connection knew of the keyboard goes with it, and the old
            // connection is gone already. The rest of a text being typed goes too: its lent
            // key codes were the old connection's, and some of it may have arrived.
            if (keyboard_) keyboard_->serverGone();
            typer_.reset();
            keyboard_.reset();
            typing_.reset();
            giveBackAfterTyping_ = false;
        } else if (attempt.dropped) {
            // What the old server had held or lent went with it, and so has the connection.
            if (keyboard_) keyboard_->serverGone();
            typer_.reset();
            keyboard_.reset();
            heldKeys_.clear();
            typing_.reset();
            waiting_.clear();
            giveBackAfterTyping_ = false;
            pointer_.forget();
        }
        if (attempt.opened) {
            origin_.forget();
            xtest_ = x11::hasXTest(*attempt.connection);
            keyboard_ = std::make_unique<x11::XKeyboard>(*attempt.connection);
            typer_ = std::make_unique<x11::CharacterTyper>(*keyboard_);
        }
        return attempt.connection;
    }

    void pointerEvent(x11::XConnection& connection, const Event& event) {
        xcb_connection_t* c = connection.xcb();
        if (event.type == EventType::scrollWheel) {
            pointer_.scroll(c, event);
            return;
        }
        const Point at = origin_.toRoot(connection, event.location);
        switch (event.type) {
        case EventType::leftMouseDown:
        case EventType::leftMouseUp:
            pointer_.moveTo(c, at);
            pointer_.button(c, 1, event.type == EventType::leftMouseDown);
            break;
        case EventType::rightMouseDown:
        case EventType::rightMouseUp:
            pointer_.moveTo(c, at);
            pointer_.button(c, 3, event.type == EventType::rightMouseDown);
            break;
        case EventType::otherMouseDown:
        case EventType::otherMouseUp:
            if (auto number = x11::XPointer::otherButton(event)) {
                pointer_.moveTo(c, at);
                pointer_.button(c, *number, event.type == EventType::otherMouseDown);
            }
            break;
        default:
            pointer_.moveTo(c, at);
            break;
        }
    }

    void releaseHeld(x11::XConnection& connection) {
        for (const auto& [virtualKey, code] : heldKeys_) {
            keyboard_->press(code, false);
            typer_->release(code);
        }
        heldKeys_.clear();
        pointer_.releaseAll(connection.xcb());
    }

    // The X key for a Mac key: its place, else its usual symbol where the layout has it,
    // else a spare key code carrying that symbol.
    std::optional<x11::TypingKeyboard::Code> keyFor(const KeyPosition& position) {
        if (!keyboard_->hasXkb()) return keyboard_->coreCode(position.keysym);
        if (auto code = keyboard_->named({position.xkbNames[0], position.xkbNames[1]})) return code;
        keyboard_->useState(keyboard_->state());
        return typer_->hold(position.keysym);
    }

    void key(uint16_t virtualKey, bool down) {
        if (!down) {
            auto held = heldKeys_.find(virtualKey);
            if (held == heldKeys_.end()) return; // not pressed by us
            keyboard_->press(held->second, false);
            typer_->release(held->second);
            heldKeys_.erase(held);
            return;
        }
        // A key pressed again while held is the viewer's key repeat: the same X key again.
        if (auto held = heldKeys_.find(virtualKey); held != heldKeys_.end()) {
            keyboard_->press(held->second, true);
            return;
        }
        const KeyPosition* position = keyPositionOf(virtualKey);
        if (!position) return;
        auto code = keyFor(*position);
        if (!code) return;
        heldKeys_.emplace(virtualKey, *code);
        keyboard_->press(*code, true);
    }

    void type(std::u16string_view units) {
        auto keysyms = textKeysyms_.take(units);
        if (keysyms.empty() || !keyboard_->hasXkb()) return;
        Typing typing;
        typing.keysyms = std::move(keysyms);

        // Let go of the modifiers we hold and unlock Caps Lock while typing.
        for (const auto& [virtualKey, code] : heldKeys_) {
            if (isHeldModifier(keyboard_->baseSymbol(code)) &&
                std::find(typing.lifted.begin(), typing.lifted.end(), code) == typing.lifted.end())
                typing.lifted.push_back(code);
        }
        for (auto code : typing.lifted)
            keyboard_->press(code, false);
        x11::KeyboardState now = keyboard_->state();
        typing.capsLocked = now.lockedMods & XCB_MOD_MASK_LOCK;
        if (typing.capsLocked) keyboard_->lockModifiers(XCB_MOD_MASK_LOCK, false);
        keyboard_->useState(now, XCB_MOD_MASK_LOCK);

        typing_ = std::move(typing);
        goOnTyping();
    }

    // Types what it can of the text now, and either finishes it or comes back for the rest
    // when the typer says, on the queue that asked. A caller no queue runs waits here.
    void goOnTyping() {
        for (;;) {
            auto typed = typer_->typeSome(std::span(typing_->keysyms).subspan(typing_->done));
            typing_->done += typed.count;
            if (!typed.waitUntil) break;
            auto queue = Queue::current();
            if (!queue) {
                keyboard_->sleepUntil(*typed.waitUntil);
                continue;
            }
            xcb_flush(connection_.current()->xcb());
            auto delay =
                std::max(*typed.waitUntil - keyboard_->now(), x11::TypingKeyboard::Clock::duration::zero());
            queue->after(std::chrono::duration_cast<Nanoseconds>(delay), [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->typeOn();
            });
            return;
        }
        finishTyping();
    }

    void finishTyping() {
        if (typing_->capsLocked) keyboard_->lockModifiers(XCB_MOD_MASK_LOCK, true);
        for (auto code : typing_->lifted)
            keyboard_->press(code, true);
        typing_.reset();
    }

    // The next round of the text, then what waited behind it.
    void typeOn() {
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connect(); // a new server has none of it
        if (!connection) return;
        if (typing_) {
            x11::XConnection::Watch watch(*connection);
            keyboard_->readNotices();
            goOnTyping();
            connection->sync();
        }
        deliverWaiting();
    }

    void deliverWaiting() {
        while (!typing_ && !waiting_.empty()) {
            Event event = std::move(waiting_.front());
            waiting_.pop_front();
            deliver(event);
        }
        if (!typing_ && giveBackAfterTyping_) {
            giveBackAfterTyping_ = false;
            x11::XConnection* connection = connection_.current();
            if (!connection || connection->lost() || !typer_) return;
            x11::XConnection::Watch watch(*connection);
            typer_->restore();
            connection->sync();
        }
    }

    std::mutex mutex_;
    x11::ReconnectingConnection connection_;
    bool xtest_ = false;
    std::unique_ptr<x11::XKeyboard> keyboard_;
    std::unique_ptr<x11::CharacterTyper> typer_;
    TextKeysyms textKeysyms_;
    x11::XPointer pointer_;
    x11::GlobalOrigin origin_;                               // where global points start on the root window
    std::map<uint16_t, x11::TypingKeyboard::Code> heldKeys_; // Mac key -> the X key it went down on
    std::optional<Typing> typing_;                           // text still being typed
    std::deque<Event> waiting_;                              // events posted behind it
    bool giveBackAfterTyping_ = false;
};

} // namespace

std::shared_ptr<EventPoster> makeLinuxEventPoster(std::optional<std::string> displayName) {
    return std::make_shared<XTestEventPoster>(std::move(displayName));
}

} // namespace platform
