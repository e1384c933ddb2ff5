#include "Platform/wlroots/Compositor.hpp"
#include "Platform/Thread.hpp"
#include "Platform/wlroots/Roundtrip.hpp"
#include "Platform/wlroots/TextKeymap.hpp"

#include "virtual-keyboard-client.h"
#include "wlr-data-control-client.h"
#include "wlr-virtual-pointer-client.h"
#include "xdg-output-unstable-v1-client.h"
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace platform::wlroots {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto answerDeadline = 2s;
constexpr auto reconnectInterval = 500ms;
// Marks a selection as ours, so our own copy is not taken for the user's.
constexpr const char* ownMime = "application/x-vivodo-own";
const char* const textMimes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
constexpr size_t mostClipboardBytes = size_t(64) << 20;
constexpr uint32_t keymapFormatXkbV1 = 1;

uint32_t milliseconds() {
    return uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

} // namespace

DisplayID displayIDOf(const std::string& outputName) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : outputName) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash ? hash : 1;
}

struct OutputObject {
    struct Compositor::State* state = nullptr;
    uint32_t global = 0;
    wl_output* output = nullptr;
    zxdg_output_v1* logical = nullptr;
    std::string wlName;
    Output info;
};

struct Compositor::State {
    // Shared with callers, under `mutex`.
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    bool connected = false;
    bool everConnected = false;
    Offer offer;
    std::vector<Output> published;
    int64_t foreign = 0;
    std::optional<Point> lastPointer;
    std::function<void()> changed;

    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread thread;

    // The connection's thread only.
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zxdg_output_manager_v1* outputManager = nullptr;
    zwlr_virtual_pointer_manager_v1* pointerManager = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
    zwlr_data_control_manager_v1* dataManager = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    Offer found;
    std::vector<std::unique_ptr<OutputObject>> outputs;
    std::unique_ptr<TextKeymap> keymap;
    std::set<uint32_t> heldKeys, heldButtons;
    std::map<zwlr_data_control_offer_v1*, std::set<std::string>> offers;
    zwlr_data_control_offer_v1* selection = nullptr;
    bool selectionIsOurs = false;
    zwlr_data_control_source_v1* source = nullptr;
    std::string sourceText;
    Clock::time_point lastAttempt{};

    void run();
    void post(std::function<void()> task);
    template <class T> std::optional<T> ask(std::function<T()> question);
    bool ensure();
    bool connect();
    void lose();
    void publish();
    void notify();
    void uploadKeymap(const std::string& text);
    void sendModifiers(const std::optional<TextKeymap::Modifiers>& modifiers);
    void bindOutput(uint32_t name, uint32_t version);
    void watchLogical(OutputObject& object);
    void flush() {
        if (display) wl_display_flush(display);
    }
};

namespace {

// Registry.
void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* s = static_cast<Compositor::State*>(data);
    const std::string_view which = interface;
    if (which == wl_seat_interface.name && !s->seat) {
        s->seat = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
    } else if (which == wl_output_interface.name) {
        s->bindOutput(name, version);
    } else if (which == zxdg_output_manager_v1_interface.name) {
        s->outputManager = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
        s->found.outputLayout = true;
        for (auto& o : s->outputs)
            s->watchLogical(*o);
    } else if (which == "zwlr_screencopy_manager_v1") {
        s->found.screenCopy = version >= 2;
    } else if (which == zwlr_virtual_pointer_manager_v1_interface.name) {
        s->pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
        s->found.virtualPointer = true;
    } else if (which == zwp_virtual_keyboard_manager_v1_interface.name) {
        s->keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        s->found.virtualKeyboard = true;
    } else if (which == zwlr_data_control_manager_v1_interface.name) {
        s->dataManager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
        s->found.dataControl = true;
    }
}

void onGlobalRemove(void* data, wl_registry*, uint32_t name) {
    auto* s = static_cast<Compositor::State*>(data);
    auto it = std::find_if(s->outputs.begin(), s->outputs.end(), [&](auto& o) { return o->global == name; });
    if (it == s->outputs.end()) return;
    if ((*it)->logical) zxdg_output_v1_destroy((*it)->logical);
    wl_output_destroy((*it)->output);
    s->outputs.erase(it);
    s->publish();
}

const wl_registry_listener registryListener = {&onGlobal, &onGlobalRemove};

// wl_output.
void onGeometry(void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                int32_t transform) {
    static_cast<OutputObject*>(data)->info.transform = transform;
}
void onMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    auto* o = static_cast<OutputObject*>(data);
    o->info.pixelWidth = width;
    o->info.pixelHeight = height;
}
void onOutputDone(void* data, wl_output*) { static_cast<OutputObject*>(data)->state->publish(); }
void onScale(void*, wl_output*, int32_t) {}
void onOutputName(void* data, wl_output*, const char* name) {
    static_cast<OutputObject*>(data)->wlName = name;
}
void onOutputDescription(void* data, wl_output*, const char* description) {
    auto* o = static_cast<OutputObject*>(data);
    if (o->info.description.empty()) o->info.description = description;
}
const wl_output_listener outputListener = {&onGeometry, &onMode,       &onOutputDone,
                                           &onScale,    &onOutputName, &onOutputDescription};

// xdg_output: the output's place and size in the layout, and its name.
void onLogicalPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    auto* o = static_cast<OutputObject*>(data);
    o->info.x = x;
    o->info.y = y;
}
void onLogicalSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
    auto* o = static_cast<OutputObject*>(data);
    o->info.width = width;
    o->info.height = height;
}
void onLogicalDone(void* data, zxdg_output_v1*) { static_cast<OutputObject*>(data)->state->publish(); }
void onLogicalName(void* data, zxdg_output_v1*, const char* name) {
    static_cast<OutputObject*>(data)->info.name = name;
}
void onLogicalDescription(void* data, zxdg_output_v1*, const char* description) {
    static_cast<OutputObject*>(data)->info.description = description;
}
const zxdg_output_v1_listener logicalListener = {&onLogicalPosition, &onLogicalSize, &onLogicalDone,
                                                 &onLogicalName, &onLogicalDescription};

// Data control.
void onOfferMime(void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
    auto* s = static_cast<Compositor::State*>(data);
    s->offers[offer].insert(mime);
}
const zwlr_data_control_offer_v1_listener offerListener = {&onOfferMime};

void onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* s = static_cast<Compositor::State*>(data);
    s->offers[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &offerListener, s);
}
void dropOffer(Compositor::State* s, zwlr_data_control_offer_v1* offer) {
    if (!offer) return;
    s->offers.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
}
void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* s = static_cast<Compositor::State*>(data);
    if (s->selection && s->selection != offer) dropOffer(s, s->selection);
    s->selection = offer;
    s->selectionIsOurs = offer && s->offers[offer].contains(ownMime);
    if (s->selectionIsOurs) return;
    std::lock_guard lock(s->mutex);
    ++s->foreign;
}
void onFinished(void* data, zwlr_data_control_device_v1* device) {
    auto* s = static_cast<Compositor::State*>(data);
    zwlr_data_control_device_v1_destroy(device);
    if (s->device == device) s->device = nullptr;
}
void onPrimarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    dropOffer(static_cast<Compositor::State*>(data), offer);
}
const zwlr_data_control_device_v1_listener deviceListener = {&onDataOffer, &onSelection, &onFinished,
                                                             &onPrimarySelection};

void onSend(void* data, zwlr_data_control_source_v1*, const char*, int32_t fd) {
    auto* s = static_cast<Compositor::State*>(data);
    // A reader that never reads must not hold up the connection, nor anyone else: the thread
    // yard joins the writer once it has ended.
    try {
        Thread([fd, text = s->sourceText] {
            size_t done = 0;
            while (done < text.size()) {
                ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += size_t(n);
            }
            ::close(fd);
        }).release();
    } catch (const std::system_error&) {
        ::close(fd);
    }
}
void onCancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* s = static_cast<Compositor::State*>(data);
    if (s->source == source) s->source = nullptr;
    zwlr_data_control_source_v1_destroy(source);
}
const zwlr_data_control_source_v1_listener sourceListener = {&onSend, &onCancelled};

} // namespace

void Compositor::State::bindOutput(uint32_t name, uint32_t version) {
    auto object = std::make_unique<OutputObject>();
    object->state = this;
    object->global = name;
    object->output = static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
    wl_output_add_listener(object->output, &outputListener, object.get());
    watchLogical(*object);
    outputs.push_back(std::move(object));
}

void Compositor::State::watchLogical(OutputObject& object) {
    if (!outputManager || object.logical) return;
    object.logical = zxdg_output_manager_v1_get_xdg_output(outputManager, object.output);
    zxdg_output_v1_add_listener(object.logical, &logicalListener, &object);
}

void Compositor::State::publish() {
    std::vector<Output> list;
    for (auto& o : outputs) {
        Output info = o->info;
        if (info.name.empty())
            info.name = !o->wlName.empty() ? o->wlName : "output-" + std::to_string(o->global);
        if (info.width <= 0 || info.height <= 0) {
            // Without xdg-output: the mode's size, placed at the origin.
            info.width = info.pixelWidth;
            info.height = info.pixelHeight;
        }
        if (info.width <= 0 || info.height <= 0) continue; // not described yet
        info.id = displayIDOf(info.name);
        list.push_back(std::move(info));
    }
    {
        std::lock_guard lock(mutex);
        if (connected && list == published) return;
        published = std::move(list);
        if (!connected) return; // announced once the connection is set up
    }
    notify();
}

void Compositor::State::notify() {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex);
        callback = changed;
    }
    if (callback) callback();
}

void Compositor::State::uploadKeymap(const std::string& text) {
    if (!keyboard) return;
    int fd = ::memfd_create("vivodo-keymap", MFD_CLOEXEC);
    if (fd < 0) return;
    const size_t size = text.size() + 1;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, text.c_str() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    if (done == size) zwp_virtual_keyboard_v1_keymap(keyboard, keymapFormatXkbV1, fd, uint32_t(size));
    ::close(fd); // the request carries a copy
}

void Compositor::State::sendModifiers(const std::optional<TextKeymap::Modifiers>& m) {
    if (keyboard && m)
        zwp_virtual_keyboard_v1_modifiers(keyboard, m->depressed, m->latched, m->locked, m->group);
}

bool Compositor::State::connect() {
    lastAttempt = Clock::now();
    display = wl_display_connect(nullptr);
    if (!display) return false;
    found = Offer{};
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, this);
    // Globals, then what the bound objects say about themselves.
    if (!roundtrip(display, answerDeadline) || !roundtrip(display, answerDeadline)) {
        lose();
        return false;
    }
    if (seat && pointerManager)
        pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointerManager, seat);
    if (seat && keyboardManager) {
        if (!keymap) keymap = TextKeymap::make();
        if (keymap) {
            keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboardManager, seat);
            uploadKeymap(keymap->text());
        }
    }
    if (seat && dataManager) {
        device = zwlr_data_control_manager_v1_get_data_device(dataManager, seat);
        zwlr_data_control_device_v1_add_listener(device, &deviceListener, this);
    }
    // A seat that just gained a keyboard or pointer has clients binding to it; events
    // sent before they have are lost.
    if (!roundtrip(display, answerDeadline) || !roundtrip(display, answerDeadline)) {
        lose();
        return false;
    }
    {
        std::lock_guard lock(mutex);
        connected = true;
        everConnected = true;
        offer = found;
    }
    publish();
    notify();
    return true;
}

void Compositor::State::lose() {
    const bool was = [&] {
        std::lock_guard lock(mutex);
        bool c = connected;
        connected = false;
        published.clear();
        return c;
    }();
    for (auto& [offer, mimes] : offers)
        zwlr_data_control_offer_v1_destroy(offer);
    offers.clear();
    selection = nullptr;
    selectionIsOurs = false;
    if (source) zwlr_data_control_source_v1_destroy(source);
    source = nullptr;
    if (device) zwlr_data_control_device_v1_destroy(device);
    device = nullptr;
    if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
    pointer = nullptr;
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    keyboard = nullptr;
    heldKeys.clear();
    heldButtons.clear();
    if (keymap) keymap->releaseAll();
    for (auto& o : outputs) {
        if (o->logical) zxdg_output_v1_destroy(o->logical);
        wl_output_destroy(o->output);
    }
    outputs.clear();
    if (dataManager) zwlr_data_control_manager_v1_destroy(dataManager);
    dataManager = nullptr;
    if (keyboardManager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboardManager));
    keyboardManager = nullptr;
    if (pointerManager) zwlr_virtual_pointer_manager_v1_destroy(pointerManager);
    pointerManager = nullptr;
    if (outputManager) zxdg_output_manager_v1_destroy(outputManager);
    outputManager = nullptr;
    if (seat) wl_seat_destroy(seat);
    seat = nullptr;
    if (registry) wl_registry_destroy(registry);
    registry = nullptr;
    if (display) wl_display_disconnect(display);
    display = nullptr;
    if (was) notify();
}

bool Compositor::State::ensure() {
    if (display) return true;
    if (Clock::now() - lastAttempt < reconnectInterval) return false;
    return connect();
}

void Compositor::State::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
}

template <class T> std::optional<T> Compositor::State::ask(std::function<T()> question) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post([promise, question = std::move(question)] { promise->set_value(question()); });
    // Connecting takes up to four answers; a reading of the clipboard one more.
    if (future.wait_for(answerDeadline * 6) != std::future_status::ready) return std::nullopt;
    return future.get();
}

void Compositor::State::run() {
    while (true) {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            now.swap(tasks);
        }
        for (auto& task : now)
            task();
        // A compositor we had is looked for again, so the watchers hear when it is back.
        if (!display && everConnected && Clock::now() - lastAttempt >= reconnectInterval) connect();
        int timeout = display ? -1 : int(std::chrono::milliseconds(reconnectInterval).count());
        if (!display && !everConnected) timeout = -1;
        bool reading = false;
        if (display) {
            while (display && wl_display_prepare_read(display) != 0)
                if (wl_display_dispatch_pending(display) < 0) lose();
            reading = display != nullptr;
            if (display && wl_display_flush(display) < 0 && errno != EAGAIN && errno != EPIPE) {
                wl_display_cancel_read(display);
                reading = false;
                lose();
            }
        }
        pollfd fds[2] = {{wake, POLLIN, 0}, {reading ? wl_display_get_fd(display) : -1, POLLIN, 0}};
        const int ready = ::poll(fds, reading ? 2 : 1, timeout);
        if (reading) {
            if (ready > 0 && fds[1].revents) {
                if (wl_display_read_events(display) < 0)
                    lose();
                else if (wl_display_dispatch_pending(display) < 0)
                    lose();
            } else {
                wl_display_cancel_read(display);
            }
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count = 0;
            (void)!::read(wake, &count, sizeof count);
        }
    }
    {
        // Tasks left unrun hold the state: they go now (whoever waits on one hears nothing).
        std::lock_guard lock(mutex);
        tasks.clear();
    }
    // Nothing stays pressed once we are gone.
    if (display) {
        for (uint32_t code : heldKeys)
            zwp_virtual_keyboard_v1_key(keyboard, milliseconds(), code, WL_KEYBOARD_KEY_STATE_RELEASED);
        if (keymap && keyboard) sendModifiers(keymap->releaseAll());
        for (uint32_t button : heldButtons)
            zwlr_virtual_pointer_v1_button(pointer, milliseconds(), button, WL_POINTER_BUTTON_STATE_RELEASED);
        if (pointer && !heldButtons.empty()) zwlr_virtual_pointer_v1_frame(pointer);
        roundtrip(display, answerDeadline);
        lose();
    }
}

std::shared_ptr<Compositor> Compositor::shared() {
    static std::mutex mutex;
    static std::weak_ptr<Compositor> instance;
    std::lock_guard lock(mutex);
    if (auto existing = instance.lock()) return existing;
    auto made = std::make_shared<Compositor>();
    instance = made;
    return made;
}

Compositor::Compositor() : state_(std::make_shared<State>()) {
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

Compositor::~Compositor() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
    if (state_->thread.joinable()) state_->thread.join();
    if (state_->wake >= 0) ::close(state_->wake);
}

std::optional<Offer> Compositor::offer(std::chrono::milliseconds deadline) {
    auto state = state_;
    auto promise = std::make_shared<std::promise<std::optional<Offer>>>();
    auto future = promise->get_future();
    state->post([state, promise] {
        state->ensure();
        std::lock_guard lock(state->mutex);
        promise->set_value(state->connected ? std::optional<Offer>(state->offer) : std::nullopt);
    });
    if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return future.get();
}

std::optional<std::vector<Output>> Compositor::outputs() {
    auto state = state_;
    auto answer =
        state->ask<std::optional<std::vector<Output>>>([state]() -> std::optional<std::vector<Output>> {
            if (!state->ensure()) return std::nullopt;
            std::lock_guard lock(state->mutex);
            return state->published;
        });
    return answer ? *answer : std::nullopt;
}

void Compositor::pointerMotion(Point layout) {
    auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        state->lastPointer = layout;
    }
    state->post([state, layout] {
        if (!state->ensure() || !state->pointer) return;
        std::vector<Output> outputs;
        {
            std::lock_guard lock(state->mutex);
            outputs = state->published;
        }
        if (outputs.empty()) return;
        // Absolute motion spans the box around every output.
        int32_t left = outputs[0].x, top = outputs[0].y, right = left, bottom = top;
        for (const auto& o : outputs) {
            left = std::min(left, o.x);
            top = std::min(top, o.y);
            right = std::max(right, o.x + o.width);
            bottom = std::max(bottom, o.y + o.height);
        }
        const double x = std::clamp(layout.x - left, 0.0, double(right - left - 1));
        const double y = std::clamp(layout.y - top, 0.0, double(bottom - top - 1));
        zwlr_virtual_pointer_v1_motion_absolute(state->pointer, milliseconds(), uint32_t(std::lround(x)),
                                                uint32_t(std::lround(y)), uint32_t(right - left),
                                                uint32_t(bottom - top));
        zwlr_virtual_pointer_v1_frame(state->pointer);
        state->flush();
    });
}

void Compositor::pointerButton(uint32_t code, bool down) {
    auto state = state_;
    state->post([state, code, down] {
        if (!state->ensure() || !state->pointer) return;
        if (!down && !state->heldButtons.contains(code)) return;
        zwlr_virtual_pointer_v1_button(state->pointer, milliseconds(), code,
                                       down ? WL_POINTER_BUTTON_STATE_PRESSED
                                            : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(state->pointer);
        if (down)
            state->heldButtons.insert(code);
        else
            state->heldButtons.erase(code);
        state->flush();
    });
}

void Compositor::pointerAxis(uint32_t axis, int32_t steps) {
    auto state = state_;
    state->post([state, axis, steps] {
        if (!state->ensure() || !state->pointer || steps == 0) return;
        // What one wheel click scrolls on libinput's wheels.
        constexpr double perStep = 15;
        zwlr_virtual_pointer_v1_axis_source(state->pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
        zwlr_virtual_pointer_v1_axis_discrete(state->pointer, milliseconds(), axis,
                                              wl_fixed_from_double(perStep * steps), steps);
        zwlr_virtual_pointer_v1_frame(state->pointer);
        state->flush();
    });
}

void Compositor::key(uint32_t evdevCode, bool down) {
    auto state = state_;
    state->post([state, evdevCode, down] {
        if (!state->ensure() || !state->keyboard || !state->keymap) return;
        if (!down && !state->heldKeys.contains(evdevCode)) return;
        zwp_virtual_keyboard_v1_key(state->keyboard, milliseconds(), evdevCode,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        state->sendModifiers(state->keymap->press(evdevCode, down));
        if (down)
            state->heldKeys.insert(evdevCode);
        else
            state->heldKeys.erase(evdevCode);
        state->flush();
    });
}

void Compositor::type(std::vector<uint32_t> keysyms) {
    auto state = state_;
    state->post([state, keysyms = std::move(keysyms)] {
        if (!state->ensure() || !state->keyboard || !state->keymap) return;
        for (const auto& step : state->keymap->plan(keysyms)) {
            if (step.keymap) state->uploadKeymap(*step.keymap);
            for (uint32_t code : step.keys) {
                zwp_virtual_keyboard_v1_key(state->keyboard, milliseconds(), code,
                                            WL_KEYBOARD_KEY_STATE_PRESSED);
                zwp_virtual_keyboard_v1_key(state->keyboard, milliseconds(), code,
                                            WL_KEYBOARD_KEY_STATE_RELEASED);
            }
        }
        state->flush();
    });
}

void Compositor::releaseAll() {
    auto state = state_;
    state->post([state] {
        if (!state->display) return;
        for (uint32_t code : state->heldKeys)
            if (state->keyboard)
                zwp_virtual_keyboard_v1_key(state->keyboard, milliseconds(), code,
                                            WL_KEYBOARD_KEY_STATE_RELEASED);
        state->heldKeys.clear();
        if (state->keymap && state->keyboard) state->sendModifiers(state->keymap->releaseAll());
        for (uint32_t button : state->heldButtons)
            if (state->pointer)
                zwlr_virtual_pointer_v1_button(state->pointer, milliseconds(), button,
                                               WL_POINTER_BUTTON_STATE_RELEASED);
        if (state->pointer && !state->heldButtons.empty()) zwlr_virtual_pointer_v1_frame(state->pointer);
        state->heldButtons.clear();
        state->flush();
    });
}

void Compositor::settle() {
    auto state = state_;
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    state->post([state, promise] {
        if (state->display) roundtrip(state->display, answerDeadline);
        promise->set_value();
    });
    future.wait_for(answerDeadline);
}

std::optional<Point> Compositor::lastPointer() {
    std::lock_guard lock(state_->mutex);
    return state_->lastPointer;
}

int64_t Compositor::foreignChanges() {
    std::lock_guard lock(state_->mutex);
    return state_->foreign;
}

std::optional<std::string> Compositor::readClipboard() {
    auto state = state_;
    auto answer = state->ask<std::optional<std::string>>([state]() -> std::optional<std::string> {
        if (!state->ensure() || !state->selection) return std::nullopt;
        if (state->selectionIsOurs) return state->source ? std::optional(state->sourceText) : std::nullopt;
        const auto& mimes = state->offers[state->selection];
        const char* chosen = nullptr;
        for (const char* mime : textMimes)
            if (mimes.contains(mime)) {
                chosen = mime;
                break;
            }
        if (!chosen) return std::nullopt;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        zwlr_data_control_offer_v1_receive(state->selection, chosen, fds[1]);
        ::close(fds[1]);
        state->flush();
        std::string text;
        const auto end = Clock::now() + answerDeadline;
        char buffer[65536];
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd fd{fds[0], POLLIN, 0};
            if (left <= 0 || ::poll(&fd, 1, int(left)) <= 0) {
                ::close(fds[0]);
                return std::nullopt; // the owner did not finish in time
            }
            ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, size_t(n));
            if (text.size() > mostClipboardBytes) {
                ::close(fds[0]);
                return std::nullopt;
            }
        }
        ::close(fds[0]);
        return text;
    });
    return answer ? *answer : std::nullopt;
}

void Compositor::offerClipboard(std::string text) {
    auto state = state_;
    state->post([state, text = std::move(text)]() mutable {
        if (!state->ensure() || !state->dataManager || !state->device) return;
        if (state->source) zwlr_data_control_source_v1_destroy(state->source);
        state->sourceText = std::move(text);
        state->source = zwlr_data_control_manager_v1_create_data_source(state->dataManager);
        zwlr_data_control_source_v1_add_listener(state->source, &sourceListener, state.get());
        for (const char* mime : textMimes)
            zwlr_data_control_source_v1_offer(state->source, mime);
        zwlr_data_control_source_v1_offer(state->source, ownMime);
        zwlr_data_control_device_v1_set_selection(state->device, state->source);
        state->flush();
    });
}

void Compositor::setOutputsChanged(std::function<void()> changed) {
    std::lock_guard lock(state_->mutex);
    state_->changed = std::move(changed);
}

} // namespace platform::wlroots
