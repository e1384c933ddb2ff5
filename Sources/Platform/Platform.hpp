#pragma once
// The bundle of platform facilities a program is built with: the Linux desktop in the
// shipped programs, no desktop at all in the helper's test mode, the fake in component tests. Built once and
// handed down; every facility is shared and may be absent when a program does not need it.

#include <memory>

namespace platform {

class Access;              // screen-recording access and accessibility trust
class SessionInfo;         // the session dictionary (screen lock)
class DisplayServices;     // active displays, bounds, modes, screens and their names
class ScreenCapture;       // shareable content, filters, streams
class PixelBuffers;        // "420v" pixel buffers and pools
class CompressionSessions; // H.264 compression sessions
class EventPoster;         // synthetic mouse, keyboard and scroll events
class SystemCursor;        // the current cursor image and the pointer location
class Pasteboards;         // general and privately named pasteboards
class PowerAssertions;     // display-sleep and user-activity assertions
class TextInputSources;    // keyboard layouts: list, current, select, ASCII-capable
class InputSink;           // input taken as the injector means it, instead of posted

struct Platform {
    std::shared_ptr<Access> access;
    std::shared_ptr<SessionInfo> session;
    std::shared_ptr<DisplayServices> displays;
    std::shared_ptr<ScreenCapture> capture;
    std::shared_ptr<PixelBuffers> pixelBuffers;
    std::shared_ptr<CompressionSessions> compression;
    std::shared_ptr<EventPoster> events;
    std::shared_ptr<SystemCursor> cursor;
    std::shared_ptr<Pasteboards> pasteboards;
    std::shared_ptr<PowerAssertions> power;
    std::shared_ptr<TextInputSources> inputSources;
    std::shared_ptr<InputSink> input;
};

} // namespace platform
