#pragma once
// UTF-8 as the wide (UTF-16) text Windows calls take.
#include <windows.h>

#include <string>

namespace velmora::ipc {

inline std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), units);
  return out;
}

}  // namespace velmora::ipc
