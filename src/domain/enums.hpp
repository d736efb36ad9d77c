#pragma once
// Small enums shared by several record families, with their JSON forms.
#include <cstdint>
#include <type_traits>

#include "common/json/record.hpp"

namespace velmora::domain {

// Written as the bare number; read from the number, a digit string or the name.
enum class PlaybackState : std::uint8_t { Stopped = 0, Paused = 1, Playing = 2 };

inline constexpr json::EnumName<PlaybackState> kPlaybackStateStrings[] = {
    {"0", PlaybackState::Stopped},     {"1", PlaybackState::Paused},
    {"2", PlaybackState::Playing},     {"Stopped", PlaybackState::Stopped},
    {"Paused", PlaybackState::Paused}, {"Playing", PlaybackState::Playing}};

constexpr json::NumberEnumInfo<PlaybackState> number_enum(std::type_identity<PlaybackState>) {
  return {"PlaybackState", "PlaybackState as integer 0, 1, 2 or string Stopped/Paused/Playing", 3,
          kPlaybackStateStrings};
}

// Side of a position or order: written as 0 or 1.
enum class VirtualOrderType : std::uint8_t { Buy = 0, Sell = 1 };

inline constexpr json::EnumName<VirtualOrderType> kVirtualOrderTypeStrings[] = {
    {"0", VirtualOrderType::Buy},     {"1", VirtualOrderType::Sell},
    {"Buy", VirtualOrderType::Buy},   {"BUY", VirtualOrderType::Buy},
    {"Sell", VirtualOrderType::Sell}, {"SELL", VirtualOrderType::Sell}};

constexpr json::NumberEnumInfo<VirtualOrderType> number_enum(std::type_identity<VirtualOrderType>) {
  return {"VirtualOrderType", "VirtualOrderType as integer 0, 1 or string Buy/Sell", 2,
          kVirtualOrderTypeStrings};
}

// How a size is meant: lots, percent of the balance at risk, or cash at risk.
enum class SizingMode : std::uint8_t { Lots = 0, Percent = 1, Cash = 2 };

inline constexpr json::EnumName<SizingMode> kSizingModeNames[] = {
    {"LOTS", SizingMode::Lots},       {"Lots", SizingMode::Lots}, {"PERCENT", SizingMode::Percent},
    {"Percent", SizingMode::Percent}, {"CASH", SizingMode::Cash}, {"Cash", SizingMode::Cash}};

constexpr json::EnumNames<SizingMode> enum_names(std::type_identity<SizingMode>) {
  return {kSizingModeNames, SizingMode::Lots};
}

}  // namespace velmora::domain
