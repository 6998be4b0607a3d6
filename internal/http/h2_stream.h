// The request streams of one HTTP/2 connection: each stream's request state
// and deadline, and the header memory the open streams hold together.
#pragma once

#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/conn.h"
#include "http/event.h"
#include "http/response.h"

namespace ostrel::http::detail {

class WritePump;
struct Stream;

/// A stream's request body as its handler reads it: DATA is buffered as it
/// arrives (at most the stream's window) and its window goes back to the peer
/// as the handler reads.
class H2Body : public BodyReader {
 public:
  H2Body(Stream& s, WritePump& pump) : s_(s), pump_(pump) {}
  asio::awaitable<std::pair<error_code, std::size_t>> read(std::span<char> buf) override;

 private:
  Stream& s_;
  WritePump& pump_;
};

struct Stream {
  Stream(std::int32_t i, WritePump& pump) : id(i), body(*this, pump) {}

  std::int32_t id;
  Request req;
  BufferedWriter w;
  H2Body body;
  std::string authority;
  std::string in;                                         // DATA received and not yet read
  std::size_t headerBytes = 0;                            // the field section so far, name + value + 32 a field
  std::size_t heldBytes = 0;                              // the part of it kept, counted against the connection
  std::size_t respOff = 0;                                // answer body bytes handed to nghttp2
  Clock::time_point readDue = Clock::time_point::max();   // the whole request received
  Clock::time_point writeDue = Clock::time_point::max();  // the answer written
  Clock::time_point due = Clock::time_point::max();       // the one that applies now
  bool headersDone = false;
  bool inEnd = false;   // the client ended its side
  bool closed = false;  // reset, or closed by nghttp2
  bool ready = false;   // its handler starts once the input read so far is through
  bool running = false;
  bool hasContentLength = false;
  bool answered = false;  // the answer is complete; the request state is gone
  asio::cancellation_signal sig;
  std::unique_ptr<Event> ev;  // a body read waiting for DATA
};

/// A connection's open streams by id: a few at a time, at most the advertised
/// concurrency limit, so a vector in id order (clients open them in that
/// order) finds one in a few steps without a hash or a node per stream.
class StreamTable {
 public:
  /// streamLimit bounds one header block; connLimit the header fields of all
  /// open streams together, so that fields repeated through the HPACK dynamic
  /// table cannot multiply memory across streams.
  StreamTable(std::size_t streamLimit, std::size_t connLimit) : streamLimit_(streamLimit), connLimit_(connLimit) {}

  Stream* find(std::int32_t id) {
    auto it = at(id);
    return it == streams_.end() ? nullptr : it->st.get();
  }
  std::shared_ptr<Stream> share(std::int32_t id) {
    auto it = at(id);
    return it == streams_.end() ? nullptr : it->st;
  }
  Stream& open(std::int32_t id, WritePump& pump);
  /// Gives the stream's header memory back to the connection.
  void release(Stream& st) {
    held_ -= st.heldBytes;
    st.heldBytes = 0;
  }
  /// Forgets the stream and gives its header memory back to the connection;
  /// a handler still running keeps the state alive until it returns.
  void erase(std::int32_t id);
  /// Forgets every stream, handing them back.
  std::vector<std::shared_ptr<Stream>> takeAll();
  bool empty() const { return streams_.empty(); }
  std::size_t size() const { return streams_.size(); }

  enum class Fit { Keep, StreamFull, ConnectionFull };
  /// Counts one header field of n bytes (name + value + 32) of st's block.
  /// Keep: the field may be stored. StreamFull: the block is past the stream's
  /// limit and whatever of it was held is given back. ConnectionFull: keeping
  /// it would pass the connection's limit.
  Fit addField(Stream& st, std::size_t n);
  /// Counts one field of n bytes of a trailer section, which is not kept;
  /// false when the section is past the stream's limit.
  bool addTrailerField(Stream& st, std::size_t n) {
    st.headerBytes += n;
    return st.headerBytes <= streamLimit_;
  }
  /// Header bytes held by all open streams.
  std::size_t heldBytes() const { return held_; }

  /// Sets st's deadline.
  void setDue(Stream& st, Clock::time_point t) {
    st.due = t;
    if (t < earliest_) earliest_ = t;
  }
  /// No later than the earliest stream deadline (it may be earlier than any
  /// still standing after streams moved on).
  Clock::time_point earliest() const { return earliest_; }
  /// The streams whose deadline is at or before now; the earliest deadline
  /// among the others becomes exact.
  std::vector<std::int32_t> pastDue(Clock::time_point now);

 private:
  struct Slot {
    std::int32_t id;  // beside the stream, so a search reads no stream
    std::shared_ptr<Stream> st;
  };
  using Streams = std::vector<Slot>;
  /// The stream called id, or end().
  Streams::iterator at(std::int32_t id);

  Streams streams_;  // in id order
  std::size_t streamLimit_;
  std::size_t connLimit_;
  std::size_t held_ = 0;
  Clock::time_point earliest_ = Clock::time_point::max();
};

}  // namespace ostrel::http::detail
