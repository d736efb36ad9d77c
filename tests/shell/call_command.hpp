#pragma once
// Calls one command through a dispatcher, as the bridge hands it over, and keeps its answer.
#include <string>

#include "shell/dispatcher.hpp"

namespace velmora::testing {

struct CallResult {
  bool ok = false;
  std::string body;  // JSON text of a success, or the failure text
};

// A call from the main window's page whose answer goes to `sink`.
inline shell::CommandInvocation invocation(std::string name, shell::Payload payload,
                                           host::Reply::Sink sink) {
  host::Reply reply = host::Reply::with_sink(name, std::move(sink));
  return shell::CommandInvocation{"main", std::move(name), std::move(payload), std::move(reply)};
}

inline CallResult call_command(shell::Dispatcher& d, const std::string& name, shell::Json args) {
  CallResult r;
  shell::CommandInvocation c =
      invocation(name, shell::Payload(std::move(args)), [&r](bool ok, std::string body) {
        r = {ok, std::move(body)};
      });
  d.invoke(c);
  return r;
}

}  // namespace velmora::testing
