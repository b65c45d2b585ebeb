// Frame codec cost: encoding and decoding 32 KiB data frames through an
// in-memory stream, against a plain memcpy of the same bytes. Prints the
// ratio at the end; the goal is at most 2x the copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <map>

#include <boost/asio.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/protocol/frame.hpp"

namespace {

namespace asio = boost::asio;
using korvane::base::Bytes;
using korvane::base::Result;
using namespace korvane::protocol;

constexpr std::size_t kFrame = 32768;

// A loopback byte stream: what is written is read back.
class LoopStream : public korvane::base::ByteStream {
 public:
  explicit LoopStream(asio::any_io_executor ex) : ex_(std::move(ex)) { buf_.reserve(1 << 20); }
  asio::any_io_executor GetExecutor() override { return ex_; }
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> out) override {
    std::size_t n = std::min(out.size(), buf_.size() - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    co_return n;
  }
  asio::awaitable<Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override {
    for (const auto& b : bufs) {
      auto p = static_cast<const std::uint8_t*>(b.data());
      buf_.insert(buf_.end(), p, p + b.size());
    }
    co_return Result<void>{};
  }
  void SetWriteTimeout(std::chrono::nanoseconds) override {}
  void Close() override {}

 private:
  asio::any_io_executor ex_;
  Bytes buf_;
  std::size_t pos_ = 0;
};

void BM_Memcpy(benchmark::State& state) {
  Bytes src(kFrame, 0x5a);
  Bytes dst(kFrame);
  Bytes dst2(kFrame);
  // The codec moves the bytes twice (into the stream, out of it): so does this.
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kFrame);
    std::memcpy(dst2.data(), dst.data(), kFrame);
    benchmark::DoNotOptimize(dst2.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_Memcpy);

void BM_EncodeDecode(benchmark::State& state) {
  asio::io_context io;
  LoopStream s(io.get_executor());
  Encoder enc(&s, DefaultLimits());
  Decoder dec(&s, DefaultLimits());
  Bytes payload(kFrame, 0x5a);
  Bytes spare(kFrame);
  // A recycling allocator, as the multiplexer's budget allocator would be.
  auto allocate = [&](std::uint32_t n) -> Result<Bytes> {
    Bytes b = std::move(spare);
    b.resize(n);
    return b;
  };
  auto release = [](std::uint32_t) {};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto w = co_await enc.WriteFrame(1, FrameType::Data, 0, 1, payload);
          if (!w) state.SkipWithError(w.error().what());
          auto f = co_await dec.ReadFrameAllocated(allocate, release);
          if (!f) {
            state.SkipWithError(f.error().what());
            break;
          }
          benchmark::DoNotOptimize(f->Payload.data());
          spare = std::move(f->Payload);
        }
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_EncodeDecode);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto copy = reporter.ns_["BM_Memcpy"];
  auto codec = reporter.ns_["BM_EncodeDecode"];
  if (copy > 0 && codec > 0) {
    std::printf("ratio: encode+decode / memcpy = %.2f (goal <= 2.00)\n", codec / copy);
  }
  benchmark::Shutdown();
  return 0;
}
