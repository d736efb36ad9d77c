#pragma once
// The program's end of the named pipe, played by the Windows tests: a pipe instance created as
// companion creates it (duplex, byte mode, overlapped, local clients only, 64 KiB buffers), that
// writes frames to the library and reads what the library sends, every wait bounded.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire.hpp"

namespace velmora::ipc::wintest {

using Bytes = std::vector<std::uint8_t>;

class Peer {
 public:
  // Creates an instance of `name`; `instances` is the pipe's instance limit.
  Peer(const std::wstring& name, DWORD instances = 1) {
    pipe_ = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, instances,
        65536, 65536, 0, nullptr);
    read_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool created() const {
    return pipe_ != INVALID_HANDLE_VALUE && read_event_ != nullptr && write_event_ != nullptr;
  }

  void close() {
    if (pipe_ != INVALID_HANDLE_VALUE) {
      DisconnectNamedPipe(pipe_);
      CloseHandle(pipe_);
      pipe_ = INVALID_HANDLE_VALUE;
    }
    for (HANDLE* event : {&read_event_, &write_event_}) {
      if (*event != nullptr) CloseHandle(*event);
      *event = nullptr;
    }
  }

  // Waits for a client.
  bool accept(DWORD limit_ms = 20000) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = write_event_;
    ResetEvent(write_event_);
    if (ConnectNamedPipe(pipe_, &overlapped)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error != ERROR_IO_PENDING) return false;
    return finish(overlapped, write_event_, limit_ms).has_value();
  }

  bool send(const Bytes& bytes, DWORD limit_ms = 20000) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = write_event_;
    ResetEvent(write_event_);
    DWORD written = 0;
    if (!WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      const auto done = finish(overlapped, write_event_, limit_ms);
      if (!done) return false;
      written = *done;
    }
    return written == bytes.size();
  }

  // Exactly `n` bytes; none at the end of the stream or after the limit.
  std::optional<Bytes> read_exact(std::size_t n, DWORD limit_ms = 20000) {
    Bytes out(n);
    std::size_t got = 0;
    const ULONGLONG until = GetTickCount64() + limit_ms;
    while (got < n) {
      const ULONGLONG now = GetTickCount64();
      if (now >= until) return std::nullopt;
      OVERLAPPED overlapped{};
      overlapped.hEvent = read_event_;
      ResetEvent(read_event_);
      DWORD read = 0;
      if (!ReadFile(pipe_, out.data() + got, static_cast<DWORD>(n - got), &read, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) return std::nullopt;
        const auto done = finish(overlapped, read_event_, static_cast<DWORD>(until - now));
        if (!done) return std::nullopt;
        read = *done;
      }
      if (read == 0) return std::nullopt;
      got += read;
    }
    return out;
  }

  struct Frame {
    std::uint16_t kind = 0;
    Bytes payload;
  };

  // The next frame of the library: its kinds by their sizes, telemetry by its length.
  std::optional<Frame> read_frame(DWORD limit_ms = 20000) {
    const auto header = read_exact(protocol::kHeaderSize, limit_ms);
    if (!header) return std::nullopt;
    const protocol::FrameHeader h = protocol::read_header(header->data());
    if (h.magic != protocol::kFrameMagic) return std::nullopt;
    if (h.kind == static_cast<std::uint16_t>(protocol::FrameKind::Telemetry)) {
      const auto length = read_exact(protocol::kTelemetryLengthSize, limit_ms);
      if (!length) return std::nullopt;
      auto text = read_exact(protocol::le::get_u32(length->data()), limit_ms);
      if (!text) return std::nullopt;
      return Frame{h.kind, std::move(*text)};
    }
    const auto size = protocol::fixed_payload_size(h.kind);
    if (!size) return std::nullopt;
    auto payload = read_exact(*size, limit_ms);
    if (!payload) return std::nullopt;
    return Frame{h.kind, std::move(*payload)};
  }

 private:
  // Waits for an overlapped operation; its byte count, or none (it is then cancelled and
  // waited for).
  std::optional<DWORD> finish(OVERLAPPED& overlapped, HANDLE event, DWORD limit_ms) {
    DWORD bytes = 0;
    if (WaitForSingleObject(event, limit_ms) == WAIT_OBJECT_0 &&
        GetOverlappedResult(pipe_, &overlapped, &bytes, TRUE)) {
      return bytes;
    }
    CancelIoEx(pipe_, &overlapped);
    GetOverlappedResult(pipe_, &overlapped, &bytes, TRUE);
    return std::nullopt;
  }

  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE read_event_ = nullptr;
  HANDLE write_event_ = nullptr;
};

}  // namespace velmora::ipc::wintest
