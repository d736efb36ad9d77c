/*
 * Runs the scripted terminal. run_line splits each script line into a command and its arguments
 * and calls the velmora_ipc exports. Every result and every received item goes through print,
 * which writes it and also queues it in unwaited_. poll_all drains each IPC queue and prints each
 * table again when its (session, revision, count) differs from the last one seen. wait_for looks
 * in unwaited_ for a line that starts with a word, polling and sending periodic state between
 * looks, and removes the matched line and all lines before it. An automatic ack re-enters run_line
 * from inside poll_all.
 */
#include "terminal_client.hpp"

#include <charconv>
#include <cstring>
#include <map>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "velmora_ipc.h"

namespace velmora::tools {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string num(double v) {
  char buffer[64];
  // to_chars without a precision gives the shortest text that reads back to the same double, so
  // 1.1 prints as "1.1".
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), v);
  return std::string(buffer, result.ptr);
}
template <class T>
std::string num(T v) requires std::is_integral_v<T> {
  return std::to_string(v);
}

// A fixed-width text field: up to its first zero byte, quoted with C escapes.
std::string text(const char* field, std::size_t width) {
  // strnlen stops at the width, so a field filled to the end without a zero byte is read only up
  // to its width. The bytes a"b plus a newline print as "a\"b\x0A".
  const std::size_t length = strnlen(field, width);
  std::string out = "\"";
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  // Uppercase digits, high nibble first: the byte 0x3A becomes "3A".
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  // Stream extraction splits on any whitespace, tabs included, whereas fields() only skips spaces.
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// "key=value" words after the command; a value may be the rest of the line only for "message".
std::map<std::string, std::string> fields(std::string_view rest) {
  // Later duplicates overwrite earlier ones. "status=1 message=hi there" gives status "1" and
  // message "hi there".
  std::map<std::string, std::string> out;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t eq = rest.find('=');
    const std::size_t space = rest.find(' ');
    // A word with no '=' before its first space is stored with an empty value and then skipped.
    if (eq == std::string_view::npos || (space != std::string_view::npos && space < eq)) {
      out[std::string(rest.substr(0, space))] = "";
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space);
      continue;
    }
    const std::string key(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    // message takes the rest of the line as it is, spaces included, so it must be the last field.
    if (key == "message") {
      out[key] = std::string(rest);
      break;
    }
    const std::size_t end = rest.find(' ');
    out[key] = std::string(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return out;
}

template <class T>
bool parse(const std::string& s, T& v) {
  // Returns true only when the whole string is read. For floating types, a leading number followed
  // by other text is still stored in v.
  if constexpr (std::is_floating_point_v<T>) {
    try {
      std::size_t used = 0;
      v = std::stod(s, &used);
      return used == s.size();
    } catch (...) {
      return false;
    }
  } else {
    // A "0x" prefix selects base 16, so "0x1F" gives 31. When from_chars fails, v keeps its
    // previous value, which is what lets callers pass in a default.
    const int base = s.starts_with("0x") ? 16 : 10;
    const char* begin = s.data() + (base == 16 ? 2 : 0);
    const auto r = std::from_chars(begin, s.data() + s.size(), v, base);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  }
}

std::u16string utf16(std::string_view utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    // The lead byte's high bits pick a 1-, 2-, 3- or 4-byte form. A lead byte that fits none of
    // them, or a sequence cut off by the end, becomes U+FFFD and uses up one byte.
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < utf8.size()) {
      cp = (c & 0x1F) << 6 | (utf8[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < utf8.size()) {
      cp = (c & 0x0F) << 12 | (utf8[i + 1] & 0x3F) << 6 | (utf8[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < utf8.size()) {
      cp = (c & 0x07) << 18 | (utf8[i + 1] & 0x3F) << 12 | (utf8[i + 2] & 0x3F) << 6 |
           (utf8[i + 3] & 0x3F);
      len = 4;
    }
    // Code points above the 16-bit range become surrogate pairs: U+1F600 gives 0xF600 after
    // subtracting 0x10000, so D800+0x3D = D83D and DC00+0x200 = DE00.
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

// The exports' text type: char16_t on Linux, the 16-bit wchar_t on Windows.
static_assert(sizeof(IpcChar16) == sizeof(char16_t));
const IpcChar16* ipc_text(const std::u16string& text) {
  // The pointer stays valid only while text lives unchanged; callers pass it named locals that
  // outlive the IPC call.
  return reinterpret_cast<const IpcChar16*>(text.c_str());
}

// Text after the command word (and one blank).
std::string_view rest_of(std::string_view line, std::string_view command) {
  // command is the line's first word, so the first match is the word itself. Only one blank is
  // skipped after it, and fields() skips any further blanks.
  line.remove_prefix(line.find(command) + command.size());
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

template <std::size_t N>
void put_text(char (&field)[N], const std::string& value) {
  std::memset(field, 0, N);
  // A value of N bytes or more fills the whole field with no closing zero byte; shorter values
  // keep the zero padding from memset.
  std::memcpy(field, value.data(), std::min(N, value.size()));
}

}  // namespace

TerminalClient::TerminalClient(std::ostream& out, std::string default_pipe)
    : out_(out), default_pipe_(std::move(default_pipe)) {}

void TerminalClient::print(const std::string& line) {
  // Each line is flushed so that a process reading the output sees it at once.
  out_ << line << '\n' << std::flush;
  constexpr std::size_t kRemembered = 100'000;
  // Keeps at most 100,000 unwaited lines, dropping the oldest, so a wait cannot match a line older
  // than that.
  if (unwaited_.size() >= kRemembered) unwaited_.pop_front();
  unwaited_.push_back(line);
}

void TerminalClient::poll_all() {
  PipeCommand c;
  // Each queue is drained until its poll call returns something other than 1.
  while (IpcPollCommand(&c) == 1) {
    print("command session=" + num(c.session_id) + " cmd=" + num(c.cmd) +
          " auto_points=" + num(c.auto_points) + " ticket=" + num(c.ticket) +
          " param1=" + num(c.param1) + " param2=" + num(c.param2));
  }
  SymbolSpecMessage s;
  while (IpcPollSymbolSpec(&s) == 1) {
    print("symbol_spec request=" + num(s.request_id) + " point=" + num(s.point) +
          " tick_size=" + num(s.tick_size) + " tick_value=" + num(s.tick_value) +
          " contract_size=" + num(s.contract_size) + " volume_min=" + num(s.volume_min) +
          " volume_step=" + num(s.volume_step) + " volume_max=" + num(s.volume_max) +
          " class_value_1=" + num(s.class_value_1) + " class_value_2=" + num(s.class_value_2) +
          " digits=" + num(s.digits));
  }
  LaunchRequest r;
  while (IpcPollLaunchRequest(&r) == 1) {
    // Remembered so that a later "ack" without request= answers this request.
    last_request_id_ = r.request_id;
    print("launch_request request=" + num(r.request_id) + " start=" + num(r.start_msc) +
          " end=" + num(r.end_msc) + " balance=" + num(r.starting_balance) +
          " constant=" + num(r.constant_one) + " preload_days=" + num(r.preload_days) +
          " leverage=" + num(r.leverage) + " chart_theme=" + num(r.chart_theme) +
          " symbol=" + text(r.symbol, sizeof(r.symbol)));
    // Re-enters run_line with the stored arguments, so "auto_ack status=0" acts like "ack
    // status=0" and prints its "sent ack" line after the request line.
    if (auto_ack_) run_line("ack " + *auto_ack_);
  }
  ExportRequest e;
  while (IpcPollExportRequest(&e) == 1) {
    print("export_request bytes=" + hex(e.bytes, sizeof(e.bytes)));
  }
  DirectivePurge p;
  while (IpcPollDirectivePurge(&p) == 1) print("purge target=" + num(p.target_msc));

  // Any change in session, revision or count prints the whole table again. Tables without a
  // session id use 0 for a.
  const Seen deals{IpcGetDealsSessionId(), IpcGetDealsRevision(), IpcGetDealsCount()};
  if (deals != deals_) {
    deals_ = deals;
    print("deals session=" + num(deals.a) + " revision=" + num(deals.b) +
          " count=" + num(deals.count));
    DealRow d;
    // Listing stops at the first index for which the export does not return 1, not at the reported
    // count.
    for (std::uint32_t i = 0; IpcGetDealItem(i, &d) == 1; ++i) {
      print("deal index=" + num(i) + " ticket=" + num(d.ticket) +
            " position=" + num(d.position_ticket) + " open_time=" + num(d.open_time_msc) +
            " close_time=" + num(d.close_time_msc) + " open_price=" + num(d.open_price) +
            " close_price=" + num(d.close_price) + " volume=" + num(d.volume) +
            " profit=" + num(d.profit) + " type=" + num(d.deal_type) +
            " reason=" + num(d.close_reason) + " symbol=" + text(d.symbol, sizeof(d.symbol)));
    }
  }
  const Seen calendar{0, IpcGetCalendarRevision(), IpcGetCalendarCount()};
  if (calendar != calendar_) {
    calendar_ = calendar;
    print("calendar revision=" + num(calendar.b) + " count=" + num(calendar.count));
    CalendarItem item;
    for (std::uint32_t i = 0; IpcGetCalendarItem(i, &item) == 1; ++i) {
      print("calendar_item index=" + num(i) + " time=" + num(item.time_msc) +
            " impact=" + num(item.impact) + " color=" + num(item.color_rgba) +
            " label=" + text(item.label, sizeof(item.label)));
    }
  }
  const Seen positions{0, IpcGetPositionsRevision(), IpcGetPositionsCount()};
  if (positions != positions_) {
    positions_ = positions;
    print("positions revision=" + num(positions.b) + " count=" + num(positions.count));
    PositionItem item;
    for (std::uint32_t i = 0; IpcGetPositionItem(i, &item) == 1; ++i) {
      print("position index=" + num(i) + " ticket=" + num(item.ticket) +
            " open_time=" + num(item.open_time_msc) + " open_price=" + num(item.open_price) +
            " pnl=" + num(item.current_pnl) + " sl=" + num(item.sl) + " tp=" + num(item.tp) +
            " volume=" + num(item.volume) + " type=" + num(item.pos_type));
    }
    StagingState st;
    // Staging is printed only when the positions table changed, and only if the export returns 1.
    if (IpcGetStagingState(&st) == 1) {
      print("staging intent=" + num(st.intent_id) + " sl=" + num(st.sl_price) +
            " lots=" + num(st.calculated_lots) + " risk_cash=" + num(st.actual_risk_cash) +
            " risk_pct=" + num(st.actual_risk_pct) + " sizing_val=" + num(st.sizing_val) +
            " type=" + num(st.order_type) + " mode=" + num(st.sizing_mode) +
            " status=" + num(st.status) + " armed=" + num(st.is_armed));
    }
  }
  const Seen lines{0, IpcGetDisplayListRevision(), IpcGetDisplayListCount()};
  if (lines != display_list_) {
    display_list_ = lines;
    print("display_list revision=" + num(lines.b) + " count=" + num(lines.count));
    DisplayItem item;
    for (std::uint32_t i = 0; IpcGetDisplayListItem(i, &item) == 1; ++i) {
      print("display_item index=" + num(i) + " key=" + num(item.key) + " price=" + num(item.price) +
            " color=" + num(item.color) + " style=" + num(item.style) +
            " width=" + num(item.width) + " editable=" + num(item.editable) +
            " label=" + text(item.label, sizeof(item.label)));
    }
  }
}

void TerminalClient::tick_automatic() {
  // A zero period turns this off. The next send is scheduled from now rather than from the missed
  // time, so a late call sends one state instead of catching up.
  if (state_every_.count() > 0 && Clock::now() >= next_state_) {
    next_state_ = Clock::now() + state_every_;
    send_state(state_fields_);
  }
}

bool TerminalClient::wait_for(std::string_view word, milliseconds limit) {
  // Takes the first line not taken before that begins with `word`, and every line before it.
  const auto take = [this, word] {
    for (std::size_t i = 0; i < unwaited_.size(); ++i) {
      const std::string& line = unwaited_[i];
      // The word must be a whole first token: "deal" does not match "deals session=...", because
      // line[4] is 's'.
      if (line.starts_with(word) && (line.size() == word.size() || line[word.size()] == ' ')) {
        unwaited_.erase(unwaited_.begin(), unwaited_.begin() + static_cast<long>(i) + 1);
        return true;
      }
    }
    return false;
  };
  const auto until = Clock::now() + limit;
  for (;;) {
    // Looking before any polling lets lines printed before the wait began satisfy it.
    if (take()) return true;
    poll_all();
    tick_automatic();
    if (take()) return true;
    // link_down comes from the connection check, not from a queue: the line is printed and then
    // taken at once.
    if (word == "link_down" && IpcIsConnected() == 0) {
      print("link_down");
      take();
      return true;
    }
    if (Clock::now() >= until) {
      // The timeout line is also queued, so a later wait can still match it.
      print("timeout " + std::string(word));
      return false;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void TerminalClient::send_state(std::string_view given) {
  // Value-initialised, so fields not given are zero. The speed, digits and wire_version defaults
  // are set before the given fields are read, so given values override them.
  SimWireState s{};
  s.speed = 1;
  s.digits = 5;
  s.wire_version = 3;
  std::map<std::string, std::string> f = fields(given);
  const auto set = [&f](const char* key, auto& field) {
    if (auto it = f.find(key); it != f.end()) parse(it->second, field);
  };
  set("session_id", s.session_id);
  set("sim_time_msc", s.sim_time_msc);
  set("bid", s.bid);
  set("ask", s.ask);
  set("balance", s.balance);
  set("equity", s.equity);
  set("margin", s.margin);
  set("free_margin", s.free_margin);
  set("floating_pnl", s.floating_pnl);
  set("total_pnl", s.total_pnl);
  set("target_risk_cash", s.target_risk_cash);
  set("playback_state", s.playback_state);
  set("speed", s.speed);
  set("digits", s.digits);
  set("open_positions", s.open_positions);
  set("day_of_week", s.day_of_week);
  set("hour", s.hour);
  set("minute", s.minute);
  set("second", s.second);
  set("staging_status", s.staging_status);
  set("wire_version", s.wire_version);
  // The export's return value is printed as the result.
  print("sent state result=" + num(IpcSendState(&s)));
}

bool TerminalClient::run_line(std::string_view line) {
  // '#' starts a comment anywhere, even inside a message or telemetry text.
  if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
    line = line.substr(0, hash);
  }
  const std::vector<std::string> w = words(line);
  if (w.empty()) return true;
  const std::string& command = w[0];
  const std::string_view rest = rest_of(line, command);
  // Reads word i as milliseconds, keeping the fallback when the word is missing or not a number:
  // "wait deal 500" waits 500 ms, while "wait deal" waits 10,000 ms.
  const auto ms = [&](std::size_t i, long fallback) {
    long v = fallback;
    if (w.size() > i) parse(w[i], v);
    return milliseconds(v);
  };

  if (command == "connect") {
    const std::u16string name = utf16(w.size() > 1 ? w[1] : default_pipe_);
    // The name can only be empty when the default pipe is empty, since a given word never is; that
    // case passes nullptr.
    const std::int32_t result = IpcConnect(name.empty() ? nullptr : ipc_text(name));
    print("connect result=" + num(result) + " error=" + num(IpcGetLastConnectError()));
  } else if (command == "disconnect") {
    IpcDisconnect();
    print("disconnected");
  } else if (command == "connected") {
    print("connected " + num(IpcIsConnected()));
  } else if (command == "version") {
    print("version " + num(IpcGetProtocolVersion()));
  } else if (command == "poll") {
    poll_all();
  } else if (command == "wait") {
    if (w.size() < 2) {
      print("error wait needs a word");
      exit_code_ = 2;
      return false;
    }
    if (!wait_for(w[1], ms(2, 10'000))) {
      // Exit code 3 marks a timed-out wait and ends the script.
      exit_code_ = 3;
      return false;
    }
  } else if (command == "wait_disconnected") {
    if (!wait_for("link_down", ms(1, 10'000))) {
      exit_code_ = 3;
      return false;
    }
  } else if (command == "run") {
    // do-while polls at least once, even for "run" with 0 or no duration.
    const auto until = Clock::now() + ms(1, 0);
    do {
      poll_all();
      tick_automatic();
      std::this_thread::sleep_for(milliseconds(5));
    } while (Clock::now() < until);
  } else if (command == "auto_ack") {
    auto_ack_ = std::string(rest);
  } else if (command == "state_every") {
    state_every_ = ms(1, 0);
    // The fields are whatever follows the first blank after MS: "state_every 200 bid=1.1" stores "
    // bid=1.1". Setting next_state_ to now makes the first state go out at the next tick.
    const std::size_t fields_at = rest.find(' ');
    state_fields_ =
        fields_at == std::string_view::npos ? std::string() : std::string(rest.substr(fields_at));
    next_state_ = Clock::now();
  } else if (command == "state") {
    send_state(rest);
  } else if (command == "ack") {
    LaunchAck ack{};
    std::map<std::string, std::string> f = fields(rest);
    ack.request_id = last_request_id_;
    if (auto it = f.find("request"); it != f.end()) parse(it->second, ack.request_id);
    // A terminal's own session ids are its business; this one derives one from the request.
    ack.session_id = static_cast<std::int64_t>(ack.request_id & ((std::uint64_t{1} << 40) - 1));
    // "session=0" keeps the derived id instead of sending 0.
    if (auto it = f.find("session"); it != f.end() && it->second != "0") {
      parse(it->second, ack.session_id);
    }
    if (auto it = f.find("status"); it != f.end()) parse(it->second, ack.status);
    if (auto it = f.find("message"); it != f.end()) put_text(ack.message, it->second);
    print("sent ack request=" + num(ack.request_id) + " session=" + num(ack.session_id) +
          " status=" + num(ack.status) + " result=" + num(IpcSendLaunchAck(&ack)));
  } else if (command == "export_ack") {
    ExportAck ack{};
    const std::string digits = w.size() > 1 ? w[1] : "";
    // Reads two hex digits per byte: "0A1F" gives 0x0A, 0x1F. A lone last digit is ignored, input
    // beyond the array is dropped, and a pair that is not hex leaves its byte at 0.
    for (std::size_t i = 0; i + 1 < digits.size() && i / 2 < sizeof(ack.bytes); i += 2) {
      std::from_chars(digits.data() + i, digits.data() + i + 2, ack.bytes[i / 2], 16);
    }
    print("sent export_ack result=" + num(IpcSendExportAck(&ack)));
  } else if (command == "input") {
    TerminalInput input{};
    std::map<std::string, std::string> f = fields(rest);
    const auto set = [&f](const char* key, auto& field) {
      if (auto it = f.find(key); it != f.end()) parse(it->second, field);
    };
    set("item_key", input.item_key);
    set("value", input.value);
    set("kind", input.input_kind);
    set("flag", input.flag);
    set("code", input.key_code);
    print("sent input result=" + num(IpcSendTerminalInput(&input)));
  } else if (command == "telemetry") {
    const std::u16string message = utf16(rest);
    print("sent telemetry result=" + num(IpcSendTelemetry(ipc_text(message))));
  } else if (command == "sleep") {
    std::this_thread::sleep_for(ms(1, 0));
  } else if (command == "echo") {
    print(std::string(rest));
  } else if (command == "clock") {
    const auto now = std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch());
    print("clock ms=" + num(static_cast<std::int64_t>(now.count())));
  } else if (command == "exit") {
    long code = 0;
    // The exit code defaults to 0 when it is missing or not a number.
    if (w.size() > 1) parse(w[1], code);
    exit_code_ = static_cast<int>(code);
    return false;
  } else {
    // An unknown command ends the script with exit code 2.
    print("error unknown command " + command);
    exit_code_ = 2;
    return false;
  }
  return true;
}

}  // namespace velmora::tools
