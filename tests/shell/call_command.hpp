#pragma once
// Calls one command through a dispatcher and keeps its answer.
#include <string>

#include "shell/dispatcher.hpp"

namespace velmora::testing {

struct CallResult {
  bool ok = false;
  std::string body;  // JSON text of a success, or the failure text
};

inline CallResult call_command(shell::Dispatcher& d, const std::string& name, shell::Json args) {
  CallResult r;
  shell::CommandInvocation c{name, shell::Payload(std::move(args)), "main",
                             shell::Reply([&r](bool ok, std::string body) { r = {ok, std::move(body)}; })};
  d.invoke(c);
  return r;
}

}  // namespace velmora::testing
