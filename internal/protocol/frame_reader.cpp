// The frame reader's state machine. It chooses where each read goes so that
// payload bytes are copied as little as possible: small frames are read into
// its own buffer in batches, a large payload straight into its destination.
#include <algorithm>
#include <cstring>

#include "internal/protocol/frame.hpp"

namespace korvane::protocol {

namespace {

// Bytes asked of the stream at once; the rest of a payload this large is read
// straight into its destination.
constexpr std::size_t kReadBuffer = 64 * 1024;
// The rest of a payload at least this large is read in place, together with
// at most kReadBehind bytes of what follows (the next header and the start of
// its payload): most payload bytes then never pass through the buffer.
constexpr std::size_t kReadInPlace = 4 * 1024;
constexpr std::size_t kReadBehind = 4 * 1024;

}  // namespace

FrameReader::FrameReader(const Limits& limits) {
  auto n = limits.normalized();
  if (n) {
    limits_ = *n;
  } else {
    err_ = n.error();
  }
}

base::Result<FrameReader::Step> FrameReader::Next() {
  if (err_) return base::Fail(*err_);
  switch (phase_) {
    case Phase::Header: {
      const std::size_t k = std::min(end_ - pos_, kHeaderSize - rawHave_);
      if (k > 0) std::memcpy(raw_.data() + rawHave_, buf_.data() + pos_, k);
      pos_ += k;
      rawHave_ += k;
      if (rawHave_ < kHeaderSize) return Step::NeedBytes;
      auto h = ParseHeader(raw_, limits_);
      if (!h) {
        // Nothing after a refused header can be framed.
        err_ = h.error();
        return base::Fail(*err_);
      }
      header_ = *h;
      phase_ = Phase::Destination;
      return Step::Header;
    }
    case Phase::Destination:
      return Step::Header;
    case Phase::Payload: {
      const std::size_t k = std::min<std::size_t>(end_ - pos_, header_.Length - have_);
      if (k > 0 && kind_ != Kind::Discard) std::memcpy(dest_.data() + have_, buf_.data() + pos_, k);
      pos_ += k;
      have_ += static_cast<std::uint32_t>(k);
      if (have_ < header_.Length) return Step::NeedBytes;
      phase_ = Phase::Ready;
      return Step::Frame;
    }
    case Phase::Ready:
      return Step::Frame;
  }
  return Step::NeedBytes;
}

FrameReader::Space FrameReader::NextSpace() {
  if (buf_.empty()) buf_.resize(kReadBuffer);
  const std::span<std::uint8_t> buffer(buf_);
  if (phase_ == Phase::Payload && kind_ != Kind::Discard) {
    const std::span<std::uint8_t> rest = dest_.subspan(have_);
    if (rest.size() >= kReadBuffer) {
      // Large payloads bypass the buffer: one copy less.
      read_ = Read::Direct;
      return {rest, {}};
    }
    if (rest.size() >= kReadInPlace) {
      read_ = Read::Two;
      return {rest, buffer.first(kReadBehind)};
    }
  }
  read_ = Read::Buffer;
  // While large payloads are read in place, a header is read with little
  // behind it, so the payload after it is not pulled into the buffer.
  if (phase_ == Phase::Header && readingInPlace_) return {buffer.first(kReadBehind), {}};
  return {buffer, {}};
}

void FrameReader::Received(std::size_t n) {
  switch (read_) {
    case Read::Buffer:
      pos_ = 0;
      end_ = n;
      readingInPlace_ = false;
      return;
    case Read::Direct:
      have_ += static_cast<std::uint32_t>(n);
      return;
    case Read::Two: {
      const std::size_t want = header_.Length - have_;
      const std::size_t inPlace = std::min(n, want);
      have_ += static_cast<std::uint32_t>(inPlace);
      pos_ = 0;
      end_ = n - inPlace;
      readingInPlace_ = true;
      return;
    }
  }
}

std::size_t FrameReader::Feed(base::ByteView in) {
  const Space space = NextSpace();
  const std::size_t first = std::min(in.size(), space.first.size());
  if (first > 0) std::memcpy(space.first.data(), in.data(), first);
  std::size_t then = 0;
  if (first == space.first.size()) {
    then = std::min(in.size() - first, space.then.size());
    if (then > 0) std::memcpy(space.then.data(), in.data() + first, then);
  }
  Received(first + then);
  return first + then;
}

const base::Error& FrameReader::EndError() const {
  return phase_ == Phase::Header && rawHave_ == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
}

base::Result<void> FrameReader::Allocate(base::Bytes buffer) {
  if (buffer.size() != header_.Length) {
    return base::Fail(base::Error("protocol: payload allocator returned an invalid buffer length"));
  }
  payload_ = std::move(buffer);
  kind_ = Kind::Allocate;
  dest_ = payload_;
  have_ = 0;
  phase_ = Phase::Payload;
  return {};
}

void FrameReader::Place(std::span<std::uint8_t> place) {
  kind_ = Kind::Place;
  dest_ = place.first(header_.Length);
  have_ = 0;
  phase_ = Phase::Payload;
}

void FrameReader::Discard() {
  kind_ = Kind::Discard;
  dest_ = {};
  have_ = 0;
  phase_ = Phase::Payload;
}

std::uint32_t FrameReader::Fail(base::Error err) {
  const std::uint32_t allocated = Allocated();
  if (!err_) err_ = std::move(err);
  payload_ = {};
  dest_ = {};
  phase_ = Phase::Header;
  return allocated;
}

Frame FrameReader::TakeFrame() {
  Frame f{header_.Version, header_.Type, header_.Flags, header_.StreamID, {}};
  switch (kind_) {
    case Kind::Allocate:
      f.Payload = std::move(payload_);
      payload_ = {};
      break;
    case Kind::Place:
      f.Placed = header_.Length;
      break;
    case Kind::Discard:
      f.Discarded = header_.Length;
      break;
  }
  dest_ = {};
  rawHave_ = 0;
  phase_ = Phase::Header;
  return f;
}

}  // namespace korvane::protocol
