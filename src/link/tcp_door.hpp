#pragma once
// The link's loopback TCP door (protocol/link_endpoint.hpp): a listener on 127.0.0.1 at a port
// the system picks, a secret drawn at each opening, and the endpoint file that tells the
// terminal both. Loopback TCP is open to every local user, so a connection counts only once it
// has proved, over fresh nonces of both sides, that it knows the secret (the program proves the
// same to it first); one that does not within the wait is closed without a byte of the link.
// The secret itself never crosses the wire. A verified connection is offered to the pipe server,
// which takes it when it is waiting for a terminal; otherwise it is told "busy" and closed.
//
// Everything runs on the server's strand; open and close are called there too.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "protocol/link_endpoint.hpp"

namespace velmora::link {

class TcpDoor : public std::enable_shared_from_this<TcpDoor> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  using Tcp = boost::asio::ip::tcp;
  // Called with a connection that proved the secret; true when the server took it (moved from).
  using Offer = std::function<bool(Tcp::socket& connection)>;

  // At most this many connections may be in the handshake at once; a new one beyond it
  // closes the oldest, so a flood cannot keep the terminal out for longer than one wait.
  static constexpr std::size_t kMaxPending = 16;

  // Listens, draws the secret and writes `endpoint_file` (0600, replaced whole). The folder is
  // the caller's private runtime folder.
  [[nodiscard]] static std::expected<std::shared_ptr<TcpDoor>, std::string> open(
      Strand strand, std::filesystem::path endpoint_file, std::chrono::milliseconds secret_wait,
      Offer offer);

  // Stops listening, closes every connection still in the handshake and removes the endpoint
  // file. Idempotent.
  void close();

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& endpoint_file() const { return endpoint_file_; }

  TcpDoor(Strand strand, std::filesystem::path endpoint_file, std::chrono::milliseconds secret_wait,
          Offer offer);

 private:
  struct Pending;
  void accept_next();
  // The handshake of one connection, step by step, all within `secret_wait_` of its accept.
  void await_nonce(const std::shared_ptr<Pending>& pending);
  void prove_to(const std::shared_ptr<Pending>& pending);
  void await_proof(const std::shared_ptr<Pending>& pending);
  void admit(const std::shared_ptr<Pending>& pending);
  // Ends a connection that did not get through the handshake: not a byte of the link.
  void turn_away(const std::shared_ptr<Pending>& pending);
  void forget(const std::shared_ptr<Pending>& pending);

  Strand strand_;
  Tcp::acceptor acceptor_;
  std::filesystem::path endpoint_file_;
  std::chrono::milliseconds secret_wait_;
  Offer offer_;
  protocol::LinkSecret secret_{};
  std::uint16_t port_ = 0;
  std::list<std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
};

}  // namespace velmora::link
