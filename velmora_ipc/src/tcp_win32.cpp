// The link over loopback TCP with Winsock (tcp_win32.hpp). The socket is non-blocking
// throughout; every wait is WSAPoll with a limit, as on the Linux socket. The handshake's nonces
// and proofs come from Windows' own CNG (bcrypt).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
// clang-format on

#include "tcp_win32.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "protocol/link_endpoint.hpp"
#include "protocol/pipe_name.hpp"
#include "wide_win32.hpp"

namespace velmora::ipc {

namespace {

namespace proto = velmora::protocol;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long companion may take, from the connect to its one-byte answer: the handshake is a few
// bytes each way on loopback, and IpcConnect promises to be done in about this time.
constexpr milliseconds kAnswerLimit{250};
constexpr int kSocketBufferBytes = 65536;

void error_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), bytes,
                      nullptr, nullptr);
  return out;
}

bool winsock_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    WSADATA data{};
    ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ready;
}

int poll_ms(milliseconds left) {
  return static_cast<int>(std::max<milliseconds::rep>(0, left.count()));
}

bool would_block(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS;
}

bool broken(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENOTCONN ||
         error == WSAESHUTDOWN || error == WSAENOTSOCK;
}

class TcpPipe final : public Pipe {
 public:
  explicit TcpPipe(SOCKET socket) : socket_(socket) {}
  ~TcpPipe() override { closesocket(socket_); }

  bool read_exact(std::span<std::uint8_t> dest, const std::function<bool()>& still_ours,
                  const Timings& timings) override {
    std::size_t got = 0;
    while (got < dest.size()) {
      int attempts = 0;
      for (;;) {
        if (!still_ours()) return false;
        WSAPOLLFD p{socket_, POLLRDNORM, 0};
        const int ready = WSAPoll(&p, 1, poll_ms(timings.read_wait));
        if (ready == 0) continue;  // nothing yet: look at the generation again
        if (ready > 0) {
          const int n = recv(socket_, reinterpret_cast<char*>(dest.data() + got),
                             static_cast<int>(dest.size() - got), 0);
          if (n > 0) {
            got += static_cast<std::size_t>(n);
            break;
          }
          if (n == 0) return false;  // the program closed the link
        }
        const int error = WSAGetLastError();
        if (!would_block(error)) return false;
        if (++attempts >= timings.transient_attempts) return false;
        std::this_thread::sleep_for(timings.transient_pause);
      }
    }
    return true;
  }

  WriteOutcome write_frame(std::span<const std::uint8_t> frame, milliseconds limit) override {
    const auto until = Clock::now() + limit;
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const int n = send(socket_, reinterpret_cast<const char*>(frame.data() + sent),
                         static_cast<int>(frame.size() - sent), 0);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int error = n < 0 ? WSAGetLastError() : WSAEWOULDBLOCK;
      if (broken(error)) return WriteOutcome::Broken;
      if (!would_block(error)) return sent > 0 ? WriteOutcome::Partial : WriteOutcome::Failed;
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left.count() <= 0) return sent > 0 ? WriteOutcome::Partial : WriteOutcome::TimedOut;
      WSAPOLLFD p{socket_, POLLWRNORM, 0};
      WSAPoll(&p, 1, poll_ms(left));
    }
    return WriteOutcome::Written;
  }

  // Winsock cannot tell how much of what was sent the peer has taken; on loopback the bytes
  // reach companion's side as they are accepted.
  void flush(milliseconds) override {}

  ProbeOutcome probe() override {
    char byte = 0;
    const int n = recv(socket_, &byte, 1, MSG_PEEK);
    if (n > 0) return ProbeOutcome::Alive;
    if (n == 0) return ProbeOutcome::Dead;  // the program closed the link
    return broken(WSAGetLastError()) ? ProbeOutcome::Dead : ProbeOutcome::Alive;
  }

  // Wakes the reader's poll with the end of the stream and fails any write in progress.
  void cancel_all() override { shutdown(socket_, SD_BOTH); }

 private:
  SOCKET socket_;
};

// The Unix runtime folder as a Windows path: Wine passes XDG_RUNTIME_DIR on unchanged and maps
// Unix paths to DOS ones through its own kernel32 export. Neither exists on real Windows.
struct RuntimeFolder {
  std::string unix_path;
  std::wstring dos_path;
};
std::optional<RuntimeFolder> runtime_folder() {
  wchar_t value[1024];
  const DWORD n = GetEnvironmentVariableW(L"XDG_RUNTIME_DIR", value, 1024);
  if (n == 0 || n >= 1024 || value[0] != L'/') return std::nullopt;
  using ToDos = WCHAR*(CDECL*)(const char*);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto to_dos = kernel == nullptr ? nullptr
                                        : reinterpret_cast<ToDos>(reinterpret_cast<void*>(
                                              GetProcAddress(kernel, "wine_get_dos_file_name")));
  if (to_dos == nullptr) return std::nullopt;
  RuntimeFolder folder{narrow(std::wstring(value, n)), {}};
  WCHAR* dos = to_dos(folder.unix_path.c_str());
  if (dos == nullptr) return std::nullopt;
  folder.dos_path = dos;
  HeapFree(GetProcessHeap(), 0, dos);
  return folder;
}

// Whether the file's access list lets anybody but its owner and the system read it. Wine shows
// the Unix "others" bits as an entry for Everyone. Unknown (the list cannot be read) is no.
bool others_can_read(const std::wstring& file) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool open = dacl == nullptr;  // no list at all: everybody has every right
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount && !open; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = &allowed->SidStart;
    if ((owner != nullptr && EqualSid(sid, owner)) || IsWellKnownSid(sid, WinLocalSystemSid)) {
      continue;
    }
    open = (allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
  }
  LocalFree(descriptor);
  return open;
}

enum class FileRead { Missing, Read, Failed };

FileRead read_small_file(const std::wstring& path, std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileRead::Missing
                                                                          : FileRead::Failed;
  }
  char buffer[proto::kEndpointFileMaxBytes + 1];
  DWORD got = 0;
  const BOOL ok = ReadFile(file, buffer, sizeof(buffer), &got, nullptr);
  CloseHandle(file);
  if (!ok) return FileRead::Failed;
  text.assign(buffer, got);
  return FileRead::Read;
}

// Connects to 127.0.0.1:port by `until`; a Windows error on failure.
std::variant<SOCKET, std::int32_t> connect_loopback(std::uint16_t port, Clock::time_point until) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return win_error::kGenFailure;
  u_long non_blocking = 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
      closesocket(s);
      return error == WSAECONNREFUSED ? win_error::kFileNotFound : win_error::kGenFailure;
    }
    WSAPOLLFD p{s, POLLWRNORM, 0};
    const int ready =
        WSAPoll(&p, 1, poll_ms(std::chrono::duration_cast<milliseconds>(until - Clock::now())));
    int so_error = 0;
    int length = sizeof(so_error);
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length);
    if (ready <= 0 || so_error != 0 || (p.revents & (POLLERR | POLLHUP)) != 0) {
      closesocket(s);
      if (ready == 0) return win_error::kSemTimeout;
      // Nothing listens there: the file was left by a companion that is gone.
      return win_error::kFileNotFound;
    }
  }
  const BOOL no_delay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
             sizeof(no_delay));
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&kSocketBufferBytes),
             sizeof(kSocketBufferBytes));
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kSocketBufferBytes),
             sizeof(kSocketBufferBytes));
  return s;
}

// Fills `out` from the system's preferred random source.
bool draw_random(std::span<std::uint8_t> out) {
  return BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

// HMAC-SHA256 of the role's proof input, keyed with the secret; none when CNG fails.
std::optional<proto::DoorProof> door_proof(const proto::LinkSecret& secret, proto::DoorRole role,
                                           const proto::DoorNonce& terminal,
                                           const proto::DoorNonce& program) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                  BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0) {
    return std::nullopt;
  }
  proto::DoorProofInput input = proto::door_proof_input(role, terminal, program);
  proto::LinkSecret key = secret;  // CNG takes the key through a non-const pointer
  proto::DoorProof proof{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  const bool done = BCryptCreateHash(algorithm, &hash, nullptr, 0, key.data(),
                                     static_cast<ULONG>(key.size()), 0) >= 0 &&
                    BCryptHashData(hash, input.data(), static_cast<ULONG>(input.size()), 0) >= 0 &&
                    BCryptFinishHash(hash, proof.data(), static_cast<ULONG>(proof.size()), 0) >= 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  SecureZeroMemory(key.data(), key.size());
  if (!done) return std::nullopt;
  return proof;
}

// Sends all of `bytes` by `until`: 0, or the Windows error.
std::int32_t send_all(SOCKET s, std::span<const std::uint8_t> bytes, Clock::time_point until) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = send(s, reinterpret_cast<const char*>(bytes.data() + sent),
                       static_cast<int>(bytes.size() - sent), 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int error = WSAGetLastError();
    if (!would_block(error)) return win_error::kBrokenPipe;
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return win_error::kSemTimeout;
    WSAPOLLFD p{s, POLLWRNORM, 0};
    WSAPoll(&p, 1, poll_ms(left));
  }
  return 0;
}

enum class Received { All, Ended, TimedOut };

// Reads exactly `dest.size()` bytes by `until`.
Received receive_exact(SOCKET s, std::span<std::uint8_t> dest, Clock::time_point until) {
  std::size_t got = 0;
  while (got < dest.size()) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Received::TimedOut;
    WSAPOLLFD p{s, POLLRDNORM, 0};
    if (WSAPoll(&p, 1, poll_ms(left)) == 0) continue;
    const int n =
        recv(s, reinterpret_cast<char*>(dest.data() + got), static_cast<int>(dest.size() - got), 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && would_block(WSAGetLastError())) continue;
    return Received::Ended;  // closed, or reset
  }
  return Received::All;
}

// The handshake of the door (protocol/link_endpoint.hpp), then companion's one-byte answer: 0
// when accepted, else a Windows error, every one but busy told on the error stream. The secret
// never leaves this process, and nothing of the terminal's goes to a listener that has not
// proved it knows the secret.
std::int32_t handshake(SOCKET s, const proto::LinkSecret& secret, Clock::time_point until,
                       const std::string& where) {
  const auto too_slow = [&] {
    error_line("[IPC CLIENT ERROR] companion did not answer in time at " + where + "\n");
    return win_error::kSemTimeout;
  };
  proto::DoorNonce terminal{};
  if (!draw_random(terminal)) {
    error_line("[IPC CLIENT ERROR] cannot draw a random nonce for " + where + "\n");
    return win_error::kGenFailure;
  }
  if (const std::int32_t error = send_all(s, terminal, until); error != 0) {
    if (error == win_error::kSemTimeout) return too_slow();
    error_line("[IPC CLIENT ERROR] the connection to " + where + " broke\n");
    return error;
  }
  std::array<std::uint8_t, proto::kDoorReplyBytes> reply{};
  const Received replied = receive_exact(s, reply, until);
  if (replied == Received::TimedOut) return too_slow();
  proto::DoorNonce program{};
  std::copy_n(reply.begin(), program.size(), program.begin());
  const auto expected = door_proof(secret, proto::DoorRole::Program, terminal, program);
  const auto mine = door_proof(secret, proto::DoorRole::Terminal, terminal, program);
  if (!expected || !mine) {
    error_line("[IPC CLIENT ERROR] cannot compute the proofs for " + where + "\n");
    return win_error::kGenFailure;
  }
  if (replied != Received::All ||
      !proto::same_proof(*expected, reply.data() + proto::kDoorNonceBytes)) {
    // A program that took over the port of a companion that is gone, or a file whose secret is
    // not the one the listener drew: either way it gets nothing more.
    error_line("[IPC CLIENT ERROR] the program at " + where +
               " did not prove it knows the endpoint file's secret, so it is not companion; "
               "refused it. The file may be left by a companion that ended without removing it: "
               "restart companion, which writes it anew\n");
    return win_error::kMutualAuthFailed;
  }
  if (const std::int32_t error = send_all(s, *mine, until); error != 0) {
    if (error == win_error::kSemTimeout) return too_slow();
    error_line("[IPC CLIENT ERROR] the connection to " + where + " broke\n");
    return error;
  }
  std::uint8_t answer = 0;
  const Received answered = receive_exact(s, std::span(&answer, 1), until);
  if (answered == Received::TimedOut) return too_slow();
  if (answered == Received::All && answer == proto::kDoorAccepted) return 0;
  if (answered == Received::All && answer == proto::kDoorBusy) return win_error::kPipeBusy;
  error_line("[IPC CLIENT ERROR] companion at " + where + " refused this terminal's proof\n");
  return win_error::kAccessDenied;
}

}  // namespace

OpenResult open_tcp_link(const std::string& pipe_name, std::int32_t none) {
  const std::optional<std::string_view> leaf = proto::pipe_leaf_name(pipe_name);
  if (!leaf || !pipe_name.starts_with(proto::kPipePrefix)) return none;
  const std::optional<RuntimeFolder> folder = runtime_folder();
  if (!folder) return none;
  const std::string file_name = std::string(*leaf) + std::string(proto::kEndpointExtension);
  std::wstring dos_file = folder->dos_path;
  if (!dos_file.empty() && dos_file.back() != L'\\') dos_file += L'\\';
  dos_file += widen(file_name);
  const std::string unix_file = folder->unix_path + "/" + file_name;

  std::string text;
  switch (read_small_file(dos_file, text)) {
    case FileRead::Missing:
      return none;
    case FileRead::Failed:
      error_line("[IPC CLIENT ERROR] cannot read the endpoint file " + unix_file + "\n");
      return ExplainedError{win_error::kAccessDenied};
    case FileRead::Read:
      break;
  }
  if (others_can_read(dos_file)) {
    // Its secret may have been seen: whoever read it could pose as this terminal.
    error_line("[IPC CLIENT ERROR] refused the endpoint file " + unix_file +
               ": other users can read it. Run `chmod 600 " + unix_file +
               "` or restart companion, which writes it anew\n");
    return ExplainedError{win_error::kAccessDenied};
  }
  std::optional<proto::LinkEndpoint> endpoint = proto::parse_endpoint(text);
  SecureZeroMemory(text.data(), text.size());
  if (!endpoint) {
    error_line("[IPC CLIENT ERROR] the endpoint file " + unix_file +
               " is not one companion wrote; restart companion to write it anew\n");
    return ExplainedError{win_error::kFileNotFound};
  }
  if (!winsock_ready()) return win_error::kGenFailure;
  const auto until = Clock::now() + kAnswerLimit;
  const std::string where =
      "127.0.0.1:" + std::to_string(endpoint->port) + " (from the endpoint file " + unix_file + ")";
  auto connected = connect_loopback(endpoint->port, until);
  if (const auto* error = std::get_if<std::int32_t>(&connected)) {
    SecureZeroMemory(endpoint->secret.data(), endpoint->secret.size());
    if (*error == win_error::kFileNotFound) return *error;  // nothing listens: as no server
    error_line(*error == win_error::kSemTimeout
                   ? "[IPC CLIENT ERROR] companion did not answer in time at " + where + "\n"
                   : "[IPC CLIENT ERROR] cannot connect to " + where + "\n");
    return ExplainedError{*error};
  }
  const SOCKET s = std::get<SOCKET>(connected);
  const std::int32_t answer = handshake(s, endpoint->secret, until, where);
  SecureZeroMemory(endpoint->secret.data(), endpoint->secret.size());
  if (answer != 0) {
    closesocket(s);
    if (answer == win_error::kPipeBusy) return answer;  // waited for, as a busy named pipe
    return ExplainedError{answer};
  }
  try {
    return std::shared_ptr<Pipe>(std::make_shared<TcpPipe>(s));
  } catch (...) {
    closesocket(s);
    throw;
  }
}

}  // namespace velmora::ipc
