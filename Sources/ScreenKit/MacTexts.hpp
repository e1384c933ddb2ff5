#pragma once
// Texts a parent application matches byte for byte: it recognises the encoder, the
// software fallback, the missing permissions and the stream's state by these exact bytes,
// Korean included. They are part of the wire contract like the record header: rewording,
// translating or "fixing" one breaks the parent. Every use in the helper takes them from
// here.

#include <string_view>

namespace screenkit {

namespace MacTexts {

// The encoder a screen record names.
inline constexpr std::string_view hardwareLowLatencyEncoder =
    "Apple VideoToolbox H.264 (하드웨어, 낮은 지연)";
inline constexpr std::string_view hardwareEncoder = "Apple VideoToolbox H.264 (하드웨어)";
inline constexpr std::string_view softwareEncoder = "Apple VideoToolbox H.264 (소프트웨어)";

// The screen record's fallback notice when no hardware encoder is used.
inline constexpr std::string_view softwareFallback =
    "이 Mac은 하드웨어 H.264 부호화기를 쓰지 못해 소프트웨어로 부호화해요";

// A "lost" status: access must be granted on the Mac being viewed.
inline constexpr std::string_view permissionNeeded =
    "그 Mac에서 화면 기록·손쉬운 사용 권한을 허락해야 볼 수 있어요";
// The one-time error when input cannot be posted for want of accessibility trust.
inline constexpr std::string_view accessibilityNeeded =
    "그 Mac에서 손쉬운 사용 권한을 허락해야 마우스·키 입력이 들어가요";

// The "state" of a status message.
inline constexpr std::string_view stateOk = "ok";
inline constexpr std::string_view stateLost = "lost";

// The "stage" of a statistics message.
inline constexpr std::string_view stageOk = "ok";
inline constexpr std::string_view stageNoImage = "noImage";

} // namespace MacTexts

} // namespace screenkit
