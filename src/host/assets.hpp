#pragma once
// The table of web assets the bridge serves: exact absolute path -> MIME type and bytes.
// The bytes are compiled into the program, so the views stay valid for its whole life.
#include <span>
#include <string_view>

namespace velmora::host {

struct Asset {
  std::string_view path;  // such as "/ui/index.html"
  std::string_view mime;  // the Content-Type sent with it
  std::string_view bytes;
};

// The web UI's build output, generated at build time (library velmora_web_assets).
std::span<const Asset> web_assets();

}  // namespace velmora::host
