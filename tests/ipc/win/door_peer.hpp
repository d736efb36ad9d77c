#pragma once
// A program at the loopback TCP door's port, played by the Windows tests: companion itself
// (its proof made with the secret), or one that took the port of a companion that is gone and
// answers whatever it is told to. Its own HMAC-SHA256 with CNG, checked against fixed figures
// by the tests, and an endpoint file the library accepts (only its owner may read it).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
// clang-format on

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/link_endpoint.hpp"

namespace velmora::ipc::wintest {

namespace proto = velmora::protocol;
using Bytes = std::vector<std::uint8_t>;

inline std::optional<proto::DoorProof> hmac_sha256(const proto::LinkSecret& secret,
                                                   const Bytes& data) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                  BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0) {
    return std::nullopt;
  }
  proto::LinkSecret key = secret;
  Bytes input = data;
  proto::DoorProof out{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  const bool done = BCryptCreateHash(algorithm, &hash, nullptr, 0, key.data(),
                                     static_cast<ULONG>(key.size()), 0) >= 0 &&
                    BCryptHashData(hash, input.data(), static_cast<ULONG>(input.size()), 0) >= 0 &&
                    BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0) >= 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!done) return std::nullopt;
  return out;
}

inline Bytes proof_of(const proto::LinkSecret& secret, proto::DoorRole role,
                      const proto::DoorNonce& terminal, const proto::DoorNonce& program) {
  const auto input = proto::door_proof_input(role, terminal, program);
  const auto proof = hmac_sha256(secret, Bytes(input.begin(), input.end()));
  return proof ? Bytes(proof->begin(), proof->end()) : Bytes{};
}

inline bool winsock_started() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// A listener on 127.0.0.1 that takes one connection at a time in its own thread and plays
// `behaviour` on it, keeping every byte the connection sent.
class DoorPeer {
 public:
  // Given the connected socket and the terminal's nonce (the first 32 bytes it sent).
  using Behaviour = std::function<void(SOCKET, const proto::DoorNonce&)>;

  DoorPeer() {
    if (!winsock_started()) return;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    if (listener_ == INVALID_SOCKET ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_, SOMAXCONN) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~DoorPeer() {
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    if (thread_.joinable()) thread_.join();
  }
  DoorPeer(const DoorPeer&) = delete;
  DoorPeer& operator=(const DoorPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // Serves the next connection with `behaviour`; what it received is in received() after
  // finish().
  void serve_one(Behaviour behaviour) {
    received_.clear();
    thread_ = std::thread([this, behaviour = std::move(behaviour)] {
      const SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      DWORD limit = 20000;
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof(limit));
      proto::DoorNonce nonce{};
      if (read_exact(s, nonce.data(), nonce.size())) behaviour(s, nonce);
      // Everything else the terminal sends until it hangs up.
      std::uint8_t byte = 0;
      while (recv(s, reinterpret_cast<char*>(&byte), 1, 0) == 1) received_.push_back(byte);
      closesocket(s);
    });
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  const Bytes& received() const { return received_; }

  // Reads exactly `n` bytes into `out`, keeping them in received().
  bool read_exact(SOCKET s, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const int r = recv(s, reinterpret_cast<char*>(out + got), static_cast<int>(n - got), 0);
      if (r <= 0) return false;
      received_.insert(received_.end(), out + got, out + got + r);
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static bool send_all(SOCKET s, const Bytes& bytes) {
    return send(s, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                0) == static_cast<int>(bytes.size());
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::thread thread_;
  Bytes received_;
};

// A private runtime folder for the library to find the endpoint file in: the Unix path it is
// told through XDG_RUNTIME_DIR, as Wine passes the Linux one on.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    wchar_t temp[MAX_PATH];
    if (GetTempPathW(MAX_PATH, temp) == 0) return;
    dos_ = std::wstring(temp) + L"velmora-door-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dos_.c_str(), nullptr);
    using ToUnix = char*(CDECL*)(const WCHAR*);
    const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix == nullptr) return;
    char* unix_path = to_unix(dos_.c_str());
    if (unix_path == nullptr) return;
    unix_ = unix_path;
    HeapFree(GetProcessHeap(), 0, unix_path);
    SetEnvironmentVariableW(L"XDG_RUNTIME_DIR", std::wstring(unix_.begin(), unix_.end()).c_str());
  }
  ~RuntimeFolder() {
    DeleteFileW(file(L"TestDoor.endpoint").c_str());
    RemoveDirectoryW(dos_.c_str());
    SetEnvironmentVariableW(L"XDG_RUNTIME_DIR", nullptr);
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

  bool ready() const { return !unix_.empty(); }
  std::wstring file(const wchar_t* name) const { return dos_ + L"\\" + name; }

  // Writes the endpoint file of the pipe "\\.\pipe\TestDoor" with an access list of its owner
  // alone (Wine makes that mode 0600).
  bool write_endpoint(const proto::LinkEndpoint& endpoint) {
    const std::string text = proto::format_endpoint(endpoint);
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    std::array<std::uint8_t, 256> user_buffer{};
    DWORD length = 0;
    const bool have_user = GetTokenInformation(token, TokenUser, user_buffer.data(),
                                               static_cast<DWORD>(user_buffer.size()), &length);
    CloseHandle(token);
    if (!have_user) return false;
    PSID owner = reinterpret_cast<TOKEN_USER*>(user_buffer.data())->User.Sid;
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = static_cast<LPWSTR>(owner);
    PACL acl = nullptr;
    if (SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) return false;
    SECURITY_DESCRIPTOR descriptor{};
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    SetSecurityDescriptorOwner(&descriptor, owner, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
    const std::wstring path = file(L"TestDoor.endpoint");
    DeleteFileW(path.c_str());
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(acl);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    return ok && written == text.size();
  }

 private:
  std::wstring dos_;
  std::string unix_;
};

}  // namespace velmora::ipc::wintest
