/*
 * Listens on a loopback port that the system picks, writes that port and a freshly drawn secret to
 * the endpoint file, and makes each accepted connection pass a mutual challenge-response before
 * handing it to the offer callback. Each connection is held as a Pending record in `pending_`. Its
 * handshake runs `await_nonce`, `prove_to`, `await_proof` and `admit` in that order, each step
 * started from the previous step's completion handler, and any failure goes to `turn_away`. One
 * timer per connection closes the socket when the wait runs out, which fails whatever read or
 * write is under way and so ends the chain. Every handler is bound to the strand and holds
 * `shared_from_this`, so `pending_` and `closed_` need no lock and the door outlives its
 * outstanding work.
 */
#include "link/tcp_door.hpp"

#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "common/files.hpp"
#include "link/door_proof.hpp"

namespace velmora::link {

namespace net = boost::asio;

// One connection in the handshake: its socket, its deadline timer and the buffers that the
// asynchronous reads and writes fill, kept alive by the shared pointer each handler captures.
struct TcpDoor::Pending {
  Pending(Tcp::socket s, const Strand& strand) : socket(std::move(s)), timer(strand) {}
  Tcp::socket socket;
  net::steady_timer timer;
  protocol::DoorNonce terminal_nonce{};
  protocol::DoorNonce program_nonce{};
  // The program's nonce followed by its proof, sent as one write so the terminal reads both
  // together.
  std::array<std::uint8_t, protocol::kDoorReplyBytes> reply{};
  protocol::DoorProof shown{};
};

TcpDoor::TcpDoor(Strand strand, std::filesystem::path endpoint_file,
                 std::chrono::milliseconds secret_wait, Offer offer)
    : strand_(strand),
      acceptor_(strand),
      endpoint_file_(std::move(endpoint_file)),
      secret_wait_(secret_wait),
      offer_(std::move(offer)) {}

std::expected<std::shared_ptr<TcpDoor>, std::string> TcpDoor::open(
    Strand strand, std::filesystem::path endpoint_file, std::chrono::milliseconds secret_wait,
    Offer offer) {
  auto door =
      std::make_shared<TcpDoor>(strand, std::move(endpoint_file), secret_wait, std::move(offer));
  // The secret is drawn before any socket exists, so a failure here leaves nothing to close.
  if (!draw_random(door->secret_)) {
    return std::unexpected("cannot draw a secret: " + common::os_error_text(errno));
  }
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, which is read back below.
  const Tcp::endpoint loopback(net::ip::address_v4::loopback(), 0);
  door->acceptor_.open(loopback.protocol(), ec);
  if (!ec) door->acceptor_.bind(loopback, ec);
  // As deep a queue as the system allows: a burst of connections waits for the handshake
  // instead of being refused.
  if (!ec) door->acceptor_.listen(SOMAXCONN, ec);
  if (ec) return std::unexpected("cannot listen on 127.0.0.1: " + ec.message());
  door->port_ = door->acceptor_.local_endpoint(ec).port();
  if (ec) return std::unexpected("cannot read the listening port: " + ec.message());
  const std::string text = protocol::format_endpoint({door->port_, door->secret_});
  // On failure the acceptor is closed; no accept has been started yet, so no handler holds the
  // door and it is released with the returned error.
  if (auto written = common::atomic_write_file(door->endpoint_file_, text, 0600); !written) {
    door->acceptor_.close(ec);
    return std::unexpected(written.error());
  }
  // Accepting starts only once the endpoint file exists.
  door->accept_next();
  return door;
}

void TcpDoor::close() {
  // Completion handlers check `closed_` and stop there, so setting it first ends every chain that
  // the closes below set off.
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // Closing each socket and cancelling each timer makes its outstanding operation complete with an
  // error; `pending_` is already cleared by the time `turn_away` and `forget` run, so their
  // removal finds nothing.
  for (auto& pending : pending_) {
    pending->socket.close(ignored);
    pending->timer.cancel();
  }
  pending_.clear();
  std::filesystem::remove(endpoint_file_, ignored);
}

void TcpDoor::accept_next() {
  acceptor_.async_accept(net::bind_executor(
      strand_, [self = shared_from_this()](const boost::system::error_code& ec, Tcp::socket s) {
        // Closing the acceptor completes this accept with an error, and this check keeps the loop
        // from re-arming.
        if (self->closed_) return;
        if (ec) {
          // Out of descriptors, say: the door stays open and tries again after a moment.
          auto timer = std::make_shared<net::steady_timer>(self->strand_);
          timer->expires_after(std::chrono::milliseconds(150));
          timer->async_wait([self, timer](const boost::system::error_code&) {
            if (!self->closed_) self->accept_next();
          });
          return;
        }
        // With 16 connections already in the handshake, a 17th closes the front one. Its pending
        // read then fails and goes to `turn_away`, whose removal finds the entry already popped.
        if (self->pending_.size() >= kMaxPending) {
          boost::system::error_code ignored;
          self->pending_.front()->socket.close(ignored);
          self->pending_.front()->timer.cancel();
          self->pending_.pop_front();
        }
        auto pending = std::make_shared<Pending>(std::move(s), self->strand_);
        self->pending_.push_back(pending);
        self->await_nonce(pending);
        // The next accept is armed at once, so several handshakes run side by side.
        self->accept_next();
      }));
}

void TcpDoor::await_nonce(const std::shared_ptr<Pending>& pending) {
  // This one deadline covers the whole handshake; later steps do not re-arm it.
  pending->timer.expires_after(secret_wait_);
  pending->timer.async_wait(net::bind_executor(
      strand_, [self = shared_from_this(), pending](const boost::system::error_code& ec) {
        // `admit` and `turn_away` cancel the timer, which completes this wait with an error.
        if (ec) return;  // the handshake ended first
        boost::system::error_code ignored;
        // Closing alone is enough: the read or write in progress fails, and its handler calls
        // `turn_away`.
        pending->socket.close(ignored);  // too slow: the step under way ends with an error
      }));
  net::async_read(
      pending->socket, net::buffer(pending->terminal_nonce),
      net::bind_executor(strand_, [self = shared_from_this(), pending](
                                      const boost::system::error_code& ec, std::size_t bytes) {
        if (self->closed_ || ec || bytes != protocol::kDoorNonceBytes) {
          self->turn_away(pending);
          return;
        }
        self->prove_to(pending);
      }));
}

void TcpDoor::prove_to(const std::shared_ptr<Pending>& pending) {
  // A fresh program nonce per connection makes each proof depend on both sides' nonces of this
  // connection only.
  if (!draw_random(pending->program_nonce)) {
    turn_away(pending);
    return;
  }
  // The program proves with the Program role and expects the Terminal role in `admit`, so a peer
  // cannot pass by sending the program's proof back.
  const auto proof = door_proof(secret_, protocol::DoorRole::Program, pending->terminal_nonce,
                                pending->program_nonce);
  if (!proof) {
    turn_away(pending);
    return;
  }
  std::copy(pending->program_nonce.begin(), pending->program_nonce.end(), pending->reply.begin());
  std::copy(proof->begin(), proof->end(), pending->reply.begin() + protocol::kDoorNonceBytes);
  net::async_write(
      pending->socket, net::buffer(pending->reply),
      net::bind_executor(strand_, [self = shared_from_this(), pending](
                                      const boost::system::error_code& ec, std::size_t) {
        if (self->closed_ || ec) {
          self->turn_away(pending);
          return;
        }
        self->await_proof(pending);
      }));
}

void TcpDoor::await_proof(const std::shared_ptr<Pending>& pending) {
  net::async_read(
      pending->socket, net::buffer(pending->shown),
      net::bind_executor(strand_, [self = shared_from_this(), pending](
                                      const boost::system::error_code& ec, std::size_t bytes) {
        if (self->closed_ || ec || bytes != protocol::kDoorProofBytes) {
          self->turn_away(pending);
          return;
        }
        self->admit(pending);
      }));
}

void TcpDoor::admit(const std::shared_ptr<Pending>& pending) {
  const auto expected = door_proof(secret_, protocol::DoorRole::Terminal, pending->terminal_nonce,
                                   pending->program_nonce);
  // The connection is turned away if the expected proof cannot be computed or if it differs from
  // the one shown.
  if (!expected || !protocol::same_proof(*expected, pending->shown.data())) {
    turn_away(pending);
    return;
  }
  // The timer is cancelled before the socket is handed on, so the deadline can no longer close it.
  pending->timer.cancel();
  // Removed from `pending_` before the offer, so a later `close` or eviction never reaches a
  // connection the server holds.
  forget(pending);
  boost::system::error_code ignored;
  pending->socket.set_option(Tcp::no_delay(true), ignored);
  // A true result means the server moved the socket away; nothing here touches it after that.
  if (offer_(pending->socket)) return;
  // The send buffer holds at most the reply the terminal has read: the one byte is taken at once.
  const std::uint8_t busy = protocol::kDoorBusy;
  // The busy byte is sent on a best-effort basis; any error is ignored because the socket is
  // closed right after.
  pending->socket.send(net::buffer(&busy, 1), 0, ignored);
  pending->socket.shutdown(Tcp::socket::shutdown_both, ignored);
  pending->socket.close(ignored);
}

void TcpDoor::turn_away(const std::shared_ptr<Pending>& pending) {
  // May run more than once for the same connection, for example after an eviction; cancelling and
  // closing again do nothing further.
  pending->timer.cancel();
  forget(pending);
  boost::system::error_code ignored;
  pending->socket.close(ignored);
}

void TcpDoor::forget(const std::shared_ptr<Pending>& pending) {
  // Removes by pointer identity; nothing happens when the entry is already gone.
  pending_.remove(pending);
}

}  // namespace velmora::link
