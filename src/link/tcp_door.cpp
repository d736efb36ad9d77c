#include "link/tcp_door.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>

#include "common/files.hpp"

namespace velmora::link {

namespace net = boost::asio;

namespace {

// Fills `secret` from the kernel's random source.
bool draw_secret(protocol::LinkSecret& secret) {
  std::size_t got = 0;
  while (got < secret.size()) {
    const ssize_t n = ::getrandom(secret.data() + got, secret.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct TcpDoor::Pending {
  Pending(Tcp::socket s, const Strand& strand) : socket(std::move(s)), timer(strand) {}
  Tcp::socket socket;
  net::steady_timer timer;
  protocol::LinkSecret shown{};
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
  if (!draw_secret(door->secret_)) {
    return std::unexpected("cannot draw a secret: " + common::os_error_text(errno));
  }
  boost::system::error_code ec;
  const Tcp::endpoint loopback(net::ip::address_v4::loopback(), 0);
  door->acceptor_.open(loopback.protocol(), ec);
  if (!ec) door->acceptor_.bind(loopback, ec);
  if (!ec) door->acceptor_.listen(4, ec);
  if (ec) return std::unexpected("cannot listen on 127.0.0.1: " + ec.message());
  door->port_ = door->acceptor_.local_endpoint(ec).port();
  if (ec) return std::unexpected("cannot read the listening port: " + ec.message());
  const std::string text = protocol::format_endpoint({door->port_, door->secret_});
  if (auto written = common::atomic_write_file(door->endpoint_file_, text, 0600); !written) {
    door->acceptor_.close(ec);
    return std::unexpected(written.error());
  }
  door->accept_next();
  return door;
}

void TcpDoor::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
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
        if (self->pending_.size() >= kMaxPending) {
          boost::system::error_code ignored;
          self->pending_.front()->socket.close(ignored);
          self->pending_.front()->timer.cancel();
          self->pending_.pop_front();
        }
        auto pending = std::make_shared<Pending>(std::move(s), self->strand_);
        self->pending_.push_back(pending);
        self->check_secret(pending);
        self->accept_next();
      }));
}

void TcpDoor::check_secret(const std::shared_ptr<Pending>& pending) {
  pending->timer.expires_after(secret_wait_);
  pending->timer.async_wait(net::bind_executor(
      strand_, [self = shared_from_this(), pending](const boost::system::error_code& ec) {
        if (ec) return;  // the secret came first
        boost::system::error_code ignored;
        pending->socket.close(ignored);  // too slow: the read below ends with an error
      }));
  net::async_read(
      pending->socket, net::buffer(pending->shown),
      net::bind_executor(strand_, [self = shared_from_this(), pending](
                                      const boost::system::error_code& ec, std::size_t bytes) {
        pending->timer.cancel();
        self->forget(pending);
        boost::system::error_code ignored;
        if (self->closed_ || ec || bytes != protocol::kSecretBytes ||
            !protocol::same_secret(self->secret_, pending->shown.data())) {
          pending->socket.close(ignored);  // not a byte of the link
          return;
        }
        pending->socket.set_option(Tcp::no_delay(true), ignored);
        if (self->offer_(pending->socket)) return;
        // A fresh connection's send buffer is empty: the one byte is taken at once.
        const std::uint8_t busy = protocol::kDoorBusy;
        pending->socket.send(net::buffer(&busy, 1), 0, ignored);
        pending->socket.shutdown(Tcp::socket::shutdown_both, ignored);
        pending->socket.close(ignored);
      }));
}

void TcpDoor::forget(const std::shared_ptr<Pending>& pending) {
  pending_.remove(pending);
}

}  // namespace velmora::link
