// Drops results that callers must look at, one per layer and kind of result. This file is
// never part of a program: the test built from nodiscard_probe.cmake compiles it and expects
// the compiler to refuse each line below.
#include "archive/archive_name.hpp"
#include "archive/head_checks.hpp"
#include "archive/tick_source.hpp"
#include "common/channel.hpp"
#include "common/files.hpp"
#include "domain/state_frame.hpp"
#include "host/bridge.hpp"
#include "shell/folders.hpp"
#include "shell/instance_guard.hpp"

namespace velmora::shell {

// g++ 12 says nothing for calls through a virtual function, so the window and tick-source
// results are marked but not probed here.
void drop_every_result(common::Sender<int>& sender) {
  common::atomic_write_file("", "");
  common::read_file("");
  sender.try_send(1);
  domain::read_state_frame("");
  archive::validate_archive_symbol("");
  archive::parse_archive_head({});
  archive::open_tick_source("");
  host::Bridge::start({});
  workspace_dir();
  check_private_folder("");
}

}  // namespace velmora::shell
