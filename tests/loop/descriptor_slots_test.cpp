#include "loop/descriptor_slots.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <string_view>

namespace ostrel::loop_slots {
namespace {

namespace net = boost::asio;

constexpr std::size_t kSockets = 500;

std::list<net::ip::tcp::socket> openSockets(net::io_context& io) {
  std::list<net::ip::tcp::socket> sockets;
  for (std::size_t i = 0; i < kSockets; ++i) sockets.emplace_back(io).open(net::ip::tcp::v4());
  return sockets;
}

// Each open socket's reactor state comes from the slots, a closed socket's is
// reused by the same reactor, and a destroyed reactor's go to the next one.
TEST(DescriptorSlots, ReactorStatesComeFromTheSlotsAndAreReused) {
  if (!OSTREL_DESCRIPTOR_SLOTS) GTEST_SKIP() << "built without OSTREL_DESCRIPTOR_SLOTS";
  auto io = std::make_unique<net::io_context>(1);
  const std::size_t before = carved();
  auto sockets = openSockets(*io);
  const std::size_t peak = carved();
  EXPECT_GE(peak - before, kSockets);

  sockets.clear();
  sockets = openSockets(*io);
  EXPECT_EQ(carved(), peak);

  sockets.clear();
  io.reset();
  io = std::make_unique<net::io_context>(1);
  sockets = openSockets(*io);
  EXPECT_EQ(carved(), peak);
}

// Sockets on slot-made states still carry data.
TEST(DescriptorSlots, SocketsOnSlotsCarryData) {
  net::io_context io(1);
  net::ip::tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
  net::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);

  char in[5] = {};
  std::size_t got = 0;
  net::async_write(client, net::buffer("hello", 5), [](auto, auto) {});
  net::async_read(server, net::buffer(in), [&](auto ec, std::size_t n) { got = ec ? 0 : n; });
  io.run();
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string_view(in, 5), "hello");
}

}  // namespace
}  // namespace ostrel::loop_slots
