// The three standard streams of one command run, as small interfaces so that
// commands can be driven from strings in tests and from file descriptors in
// the programs.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace korvane::cli {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into `buf` (which is not empty). The end of input
  // is base::ErrEOF.
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
  // The file descriptor behind the stream, or -1 (terminal checks use it).
  virtual int Fd() const { return -1; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes every byte of `data` or fails.
  virtual base::Result<void> Write(std::string_view data) = 0;
  virtual int Fd() const { return -1; }
};

// Borrowed streams; none of them is owned.
struct IO {
  Reader* In = nullptr;
  Writer* Out = nullptr;
  Writer* Err = nullptr;

  // A missing In reads as empty input; a missing Out or Err discards what is
  // written to it.
  IO Normalize() const;
};

// True when the stream is a terminal.
bool IsTerminal(const Reader& r);
bool IsTerminal(const Writer& w);

// Input that ends at once.
class EmptyReader final : public Reader {
 public:
  base::Result<std::size_t> Read(std::span<char> buf) override;
};

// Output that is thrown away.
class DiscardWriter final : public Writer {
 public:
  base::Result<void> Write(std::string_view data) override;
};

// Input from a fixed text.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// Output collected in memory.
class StringWriter final : public Writer {
 public:
  base::Result<void> Write(std::string_view data) override;
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Reads a file descriptor it does not own. When a context is given, a read
// that is waiting fails with the context's error once the context ends, so an
// operator's interrupt is not stuck behind a terminal that never answers.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd);
  FdReader(int fd, const base::Context& ctx);
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  base::Result<std::size_t> Read(std::span<char> buf) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  struct Interrupt;
  std::unique_ptr<Interrupt> interrupt_;
};

// Writes to a file descriptor it does not own.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<void> Write(std::string_view data) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace korvane::cli
